// CIM date-time text (DMTF datetime): "yyyymmddHHMMSS.mmmmmmsUUU", 25 characters of local
// wall-clock time, the milliseconds followed by three zeros, and the signed number of
// minutes local time is ahead of UTC, e.g. "20090307140509.042000-300".
#pragma once

#include "wmi/wide_string.h"

constexpr size_t CIM_DATETIME_LENGTH = 25;

// The current local time with the zone's current offset (GetLocalTime, then
// GetTimeZoneInformation). When the zone cannot be read the offset is +000. Throws only
// std::bad_alloc.
CWideString GetCurrentCimDateTime();

// `local` (its day of the week is not used) with `offsetMinutes` ahead of UTC.
CWideString FormatCimDateTime(const SYSTEMTIME& local, LONG offsetMinutes);

// Minutes local time is ahead of UTC, from what GetTimeZoneInformation returned: the
// negated sum of Bias and DaylightBias in daylight time (TIME_ZONE_ID_DAYLIGHT), of Bias
// and StandardBias otherwise; 0 for TIME_ZONE_ID_INVALID, whose zone values are undefined.
LONG CimUtcOffsetMinutes(DWORD dwZoneId, const TIME_ZONE_INFORMATION& zone) noexcept;
