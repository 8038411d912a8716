// Text for one line of output: a name that holds a newline or another control character
// must not split a row or forge one.
#pragma once

#include <string>
#include <string_view>

namespace host {

// `text` with every control character (U+0000..U+001F and DEL) written \xHH, two upper-case
// hex digits: the escape that disk names already use for bytes that are not text (see
// DiskNameOfPath), so a name shown this way reads back, with PathOfDiskName, as the same
// mount point. Nothing else changes: a backslash in a name is part of the name (C:\, or an
// escape the name already holds), and a plain name prints as it is.
std::string EscapeForLine(std::string_view text);

}  // namespace host
