// Text for one line of output: a name that holds a newline or another control character
// must not split a row or forge one.
#pragma once

#include <string>
#include <string_view>

namespace host {

// `text` with every control character (U+0000..U+001F and DEL) written as an escape: \n, \r
// and \t for those three, \xNN (two upper-case hex digits) for the others. A backslash is
// written \x5C only where it would otherwise read as the start of an escape, that is before
// the letters n, r, t or x; every other backslash (C:\, a share \\server\disk) stays as it
// is, so a plain name prints unchanged. Reading back: \n \r \t \xNN are those characters,
// any other backslash is itself.
std::string EscapeForLine(std::string_view text);

}  // namespace host
