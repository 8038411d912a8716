#include "wmi/cim_datetime.h"

CWideString FormatCimDateTime(const SYSTEMTIME& local, LONG offsetMinutes) {
  // Room for fields wider than their nominal width, so nothing is cut off silently.
  WCHAR text[64] = {};
  int length = _snwprintf_s(text, 64, 63, TEXT("%04.4d%02.2d%02.2d%02.2d%02.2d%02.2d.%03.3d000%+04.3d"),
                            static_cast<int>(local.wYear), static_cast<int>(local.wMonth),
                            static_cast<int>(local.wDay), static_cast<int>(local.wHour),
                            static_cast<int>(local.wMinute), static_cast<int>(local.wSecond),
                            static_cast<int>(local.wMilliseconds), static_cast<int>(offsetMinutes));
  return CWideString(text, length > 0 ? static_cast<size_t>(length) : wcslen(text));
}

LONG CimUtcOffsetMinutes(DWORD dwZoneId, const TIME_ZONE_INFORMATION& zone) noexcept {
  if (dwZoneId == TIME_ZONE_ID_INVALID) return 0;
  // Biases count minutes from local time to UTC; the offset counts the other way.
  LONG bias = zone.Bias + (dwZoneId == TIME_ZONE_ID_DAYLIGHT ? zone.DaylightBias : zone.StandardBias);
  return -bias;
}

CWideString GetCurrentCimDateTime() {
  SYSTEMTIME local = {};
  GetLocalTime(&local);
  TIME_ZONE_INFORMATION zone = {};
  DWORD dwZoneId = GetTimeZoneInformation(&zone);
  return FormatCimDateTime(local, CimUtcOffsetMinutes(dwZoneId, zone));
}
