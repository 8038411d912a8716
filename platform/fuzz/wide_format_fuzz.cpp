// libFuzzer target for the wide printf engine with arbitrary format strings. The first byte
// picks argument values from fixed tables; the rest is the format (UTF-8, decoded to UTF-16).
// A small scanner of the documented format syntax decides which argument each conversion reads,
// so the engine is only ever called with the arguments the format asks for (formats needing
// more than kMaxArgs, or widths and precisions over 4 digits, are skipped). Checks: a refused
// format (%n, an unknown conversion, a cut-off specification) fails with EINVAL; the counted,
// full and truncated outputs agree and never write past the capacity; integer, string,
// character and pointer conversions match the C library's output of the same specification.
#include <cerrno>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/src/crt/wformat.h"
#include "utf.h"

namespace {

constexpr size_t kMaxArgs = 4;

enum class Kind { Int, Int64, WideString, NarrowString, Pointer, Double };

struct Conversion {
  size_t begin = 0, end = 0;  // the specification's units in the format, '%' included
  bool left = false, plus = false, space = false, alternate = false, zero = false;
  bool starWidth = false, starPrecision = false;  // read as the first arguments, in this order
  int width = 0;
  int precision = -1;  // -1: none
  bool wide64 = false;
  char size = 0;       // 'c' hh, 's' h, otherwise 0 (for the C library's format)
  bool narrowText = false;
  char16_t conversion = 0;
  std::vector<size_t> args;  // indexes into the argument list this conversion reads
};

struct Plan {
  std::u16string format;
  std::vector<Kind> kinds;
  std::vector<Conversion> conversions;
  bool refused = false;
  // Per argument slot, the index of its value in its kind's table.
  std::vector<unsigned> pick;
};

const int kInts[] = {0, 1, -1, 42, 'A', INT_MIN, INT_MAX, 0x7F, 0x80, 0x20AC};
const int kStars[] = {0, 3, -3, 12, -1, 1};
const long long kInt64s[] = {0, 1, -1, LLONG_MIN, LLONG_MAX, 1234567890123LL, -99};
const char16_t* const kWide[] = {u"", u"x", u"text", nullptr, u"caf\u00E9 \u4E2D", u"\xD800 lone"};
const char* const kNarrow[] = {"", "x", "text", nullptr, "caf\xC3\xA9", "\xFF\xFE bad"};
void* const kPointers[] = {nullptr, reinterpret_cast<void*>(0x1234), reinterpret_cast<void*>(UINTPTR_MAX)};
const double kDoubles[] = {0.0, -0.0, 1.5, -2.25e-300, 1e300, INFINITY, -INFINITY, NAN, -NAN, DBL_MIN / 4, 123456.789};

template <typename T, size_t N>
size_t Count(const T (&)[N]) {
  return N;
}

bool IsAscii(const char16_t* s) {
  for (; *s; ++s)
    if (*s < 0x20 || *s >= 0x7F) return false;
  return true;
}
bool IsAscii(const char* s) {
  for (; *s; ++s)
    if (static_cast<unsigned char>(*s) < 0x20 || static_cast<unsigned char>(*s) >= 0x7F) return false;
  return true;
}

// Reads up to 4 digits; false for more (a width the fuzzer does not spend time on).
bool Digits(const std::u16string& f, size_t& i, int& value) {
  value = 0;
  size_t n = 0;
  while (i < f.size() && f[i] >= u'0' && f[i] <= u'9') {
    if (++n > 4) return false;
    value = value * 10 + (f[i++] - u'0');
  }
  return true;
}

// Scans the format as the documented syntax reads it. False: skip this input.
bool Scan(Plan& plan, unsigned seed) {
  const std::u16string& f = plan.format;
  auto take = [&](Kind k) {
    plan.kinds.push_back(k);
    plan.pick.push_back(seed = seed * 1103515245u + 12345u);
    return plan.kinds.size() - 1;
  };
  for (size_t i = 0; i < f.size();) {
    if (f[i] != u'%') {
      ++i;
      continue;
    }
    Conversion c;
    c.begin = i++;
    for (; i < f.size(); ++i) {
      if (f[i] == u'-') c.left = true;
      else if (f[i] == u'+') c.plus = true;
      else if (f[i] == u' ') c.space = true;
      else if (f[i] == u'#') c.alternate = true;
      else if (f[i] == u'0') c.zero = true;
      else break;
    }
    if (i < f.size() && f[i] == u'*') {
      ++i;
      c.starWidth = true;
      c.args.push_back(take(Kind::Int));
    } else if (!Digits(f, i, c.width)) {
      return false;
    }
    if (i < f.size() && f[i] == u'.') {
      ++i;
      if (i < f.size() && f[i] == u'*') {
        ++i;
        c.starPrecision = true;
        c.args.push_back(take(Kind::Int));
      } else if (!Digits(f, i, c.precision)) {
        return false;
      }
    }
    bool shortSize = false, wideSize = false;
    auto at = [&](size_t k) { return i + k < f.size() ? f[i + k] : u'\0'; };
    switch (at(0)) {
      case u'h':
        shortSize = true;
        c.size = at(1) == u'h' ? 'c' : 's';
        i += at(1) == u'h' ? 2 : 1;
        break;
      case u'l':
        if (at(1) == u'l') c.wide64 = true;
        else wideSize = true;
        i += at(1) == u'l' ? 2 : 1;
        break;
      case u'w':
        wideSize = true;
        ++i;
        break;
      case u'L':
        ++i;
        break;
      case u'j':
      case u'z':
      case u't':
        c.wide64 = true;
        ++i;
        break;
      case u'I':
        if (at(1) == u'6' && at(2) == u'4') {
          c.wide64 = true;
          i += 3;
        } else if (at(1) == u'3' && at(2) == u'2') {
          i += 3;
        } else {
          c.wide64 = true;
          ++i;
        }
        break;
      default:
        break;
    }
    if (i >= f.size()) {
      plan.refused = true;
      return plan.kinds.size() <= kMaxArgs;
    }
    c.conversion = f[i++];
    c.end = i;
    // %s %c are wide and %S %C narrow unless h (narrow) or l / w (wide) say otherwise.
    c.narrowText = shortSize || (!wideSize && (c.conversion == u'S' || c.conversion == u'C'));
    // hh on text is not a documented width; the engine's choice is not checked here.
    const bool text = c.conversion == u's' || c.conversion == u'S' || c.conversion == u'c' || c.conversion == u'C';
    if (text && c.size == 'c') return false;
    switch (c.conversion) {
      case u'd':
      case u'i':
      case u'u':
      case u'o':
      case u'x':
      case u'X':
        c.args.push_back(take(c.wide64 ? Kind::Int64 : Kind::Int));
        break;
      case u'c':
      case u'C':
        c.args.push_back(take(Kind::Int));
        break;
      case u's':
      case u'S':
        c.args.push_back(take(c.narrowText ? Kind::NarrowString : Kind::WideString));
        break;
      case u'p':
        c.args.push_back(take(Kind::Pointer));
        break;
      case u'e':
      case u'E':
      case u'f':
      case u'F':
      case u'g':
      case u'G':
      case u'a':
      case u'A':
        c.args.push_back(take(Kind::Double));
        break;
      case u'%':
        break;
      default:
        plan.refused = true;
        return plan.kinds.size() <= kMaxArgs;
    }
    if (plan.kinds.size() > kMaxArgs) return false;
    plan.conversions.push_back(std::move(c));
  }
  return true;
}

// The argument values: star slots take small widths, the others their kind's table.
struct Values {
  int ints[kMaxArgs];
  long long int64s[kMaxArgs];
  const char16_t* wides[kMaxArgs];
  const char* narrows[kMaxArgs];
  void* pointers[kMaxArgs];
  double doubles[kMaxArgs];
};

// A star reads an int width or precision; a slot of the refused, unfinished specification
// at the end can only be one.
bool IsStar(const Plan& plan, size_t slot) {
  for (const Conversion& c : plan.conversions) {
    const size_t stars = size_t{c.starWidth} + size_t{c.starPrecision};
    for (size_t k = 0; k < c.args.size(); ++k)
      if (c.args[k] == slot) return k < stars;
  }
  return true;
}

Values Choose(const Plan& plan) {
  Values v{};
  for (size_t s = 0; s < plan.kinds.size(); ++s) {
    const unsigned p = plan.pick[s] >> 8;
    v.ints[s] = IsStar(plan, s) ? kStars[p % Count(kStars)] : kInts[p % Count(kInts)];
    v.int64s[s] = kInt64s[p % Count(kInt64s)];
    v.wides[s] = kWide[p % Count(kWide)];
    v.narrows[s] = kNarrow[p % Count(kNarrow)];
    v.pointers[s] = kPointers[p % Count(kPointers)];
    v.doubles[s] = kDoubles[p % Count(kDoubles)];
  }
  return v;
}

template <typename... T>
std::string Print(const char* format, T... args) {
  const int n = std::snprintf(nullptr, 0, format, args...);
  if (n < 0) std::abort();
  std::string text(static_cast<size_t>(n) + 1, '\0');
  std::snprintf(text.data(), text.size(), format, args...);
  text.resize(static_cast<size_t>(n));
  return text;
}

// What the C library prints for one conversion, or false where its rules are not the
// platform's (floats, the 0 flag on text, text outside printable ASCII, NULL strings).
bool Expected(const Conversion& c, const Values& v, std::string& out) {
  int width = c.width, precision = c.precision;
  bool left = c.left;
  size_t slot = 0;
  if (c.starWidth) {
    const int value = v.ints[c.args[slot++]];
    left = left || value < 0;
    width = value < 0 ? -value : value;
  }
  if (c.starPrecision) {
    const int value = v.ints[c.args[slot++]];
    precision = value < 0 ? -1 : value;
  }
  const Conversion& r = c;
  char format[64];
  size_t n = 0;
  format[n++] = '%';
  if (left) format[n++] = '-';
  const bool integer = c.conversion < 0x80 && std::strchr("diuoxX", static_cast<char>(c.conversion));
  if (integer) {
    if (r.plus) format[n++] = '+';
    if (r.space) format[n++] = ' ';
    if (r.alternate) format[n++] = '#';
    if (r.zero) format[n++] = '0';
  }
  n += static_cast<size_t>(std::snprintf(format + n, sizeof format - n, "%d", width));
  if (precision >= 0) n += static_cast<size_t>(std::snprintf(format + n, sizeof format - n, ".%d", precision));
  std::string text;
  const size_t valueSlot = c.args.empty() ? 0 : c.args.back();
  switch (c.conversion) {
    case u'%':
      out += '%';
      return true;
    case u'd':
    case u'i':
    case u'u':
    case u'o':
    case u'x':
    case u'X':
      if (c.wide64) {
        std::snprintf(format + n, sizeof format - n, "ll%c", static_cast<char>(c.conversion));
        text = Print(format, v.int64s[valueSlot]);
      } else {
        if (c.size == 'c') std::snprintf(format + n, sizeof format - n, "hh%c", static_cast<char>(c.conversion));
        else if (c.size == 's') std::snprintf(format + n, sizeof format - n, "h%c", static_cast<char>(c.conversion));
        else std::snprintf(format + n, sizeof format - n, "%c", static_cast<char>(c.conversion));
        text = Print(format, v.ints[valueSlot]);
      }
      out += text;
      return true;
    case u'c':
    case u'C': {
      const int ch = v.ints[valueSlot];
      if (r.zero || ch < 0x20 || ch >= 0x7F) return false;
      std::snprintf(format + n, sizeof format - n, "c");
      text = Print(format, ch);
      out += text;
      return true;
    }
    case u's':
    case u'S': {
      std::string narrow;
      if (c.narrowText) {
        if (!v.narrows[valueSlot] || !IsAscii(v.narrows[valueSlot])) return false;
        narrow = v.narrows[valueSlot];
      } else {
        if (!v.wides[valueSlot] || !IsAscii(v.wides[valueSlot])) return false;
        for (const char16_t* p = v.wides[valueSlot]; *p; ++p) narrow.push_back(static_cast<char>(*p));
      }
      if (r.zero) return false;
      std::snprintf(format + n, sizeof format - n, "s");
      text = Print(format, narrow.c_str());
      out += text;
      return true;
    }
    case u'p': {
      char digits[17];
      std::snprintf(digits, sizeof digits, "%016llX",
                    static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(v.pointers[valueSlot])));
      text = Print(left ? "%-*s" : "%*s", width, digits);
      out += text;
      return true;
    }
    default:
      return false;
  }
}

[[noreturn]] void Abort(const char* what) {
  std::fprintf(stderr, "wide_format_fuzz: %s\n", what);
  std::abort();
}

void Run(const Plan& plan, const Values& values, const char16_t* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;

  va_copy(copy, args);
  errno = 0;
  const ptrdiff_t length = platform::crt::FormatWide(nullptr, 0, format, &copy);
  va_end(copy);
  if (plan.refused) {
    if (length != -1 || errno != EINVAL) Abort("a refused format was accepted");
    va_end(args);
    return;
  }
  if (length < 0) Abort("an accepted format was refused");

  std::u16string full(static_cast<size_t>(length), u'\0');
  va_copy(copy, args);
  if (platform::crt::FormatWide(full.data(), full.size(), format, &copy) != length) Abort("lengths differ");
  va_end(copy);

  // Truncated output: the first units of the full one, nothing stored past the capacity.
  const size_t capacity = static_cast<size_t>(length) / 2;
  std::vector<char16_t> small(capacity + 8, u'\xA5A5');
  va_copy(copy, args);
  if (platform::crt::FormatWide(small.data(), capacity, format, &copy) != length) Abort("truncated length differs");
  va_end(copy);
  if (std::u16string_view(small.data(), capacity) != std::u16string_view(full).substr(0, capacity))
    Abort("truncated output is not a prefix");
  for (size_t i = capacity; i < small.size(); ++i)
    if (small[i] != u'\xA5A5') Abort("wrote past the capacity");
  va_end(args);

  std::u16string expected;
  size_t at = 0;
  for (const Conversion& c : plan.conversions) {
    expected.append(plan.format, at, c.begin - at);
    std::string text;
    if (!Expected(c, values, text)) return;
    for (char ch : text) expected.push_back(static_cast<unsigned char>(ch));
    at = c.end;
  }
  expected.append(plan.format, at, std::u16string::npos);
  if (expected != full) {
    std::fprintf(stderr, "expected: %s\nactual:   %s\n", platform::ToUtf8(expected).c_str(),
                 platform::ToUtf8(full).c_str());
    Abort("output differs from the C library's");
  }
}

template <typename... T>
void Invoke(const Plan& plan, const Values& v, size_t i, T... args) {
  if constexpr (sizeof...(T) < kMaxArgs) {
    if (i < plan.kinds.size()) {
      switch (plan.kinds[i]) {
        case Kind::Int:
          return Invoke(plan, v, i + 1, args..., v.ints[i]);
        case Kind::Int64:
          return Invoke(plan, v, i + 1, args..., v.int64s[i]);
        case Kind::WideString:
          return Invoke(plan, v, i + 1, args..., v.wides[i]);
        case Kind::NarrowString:
          return Invoke(plan, v, i + 1, args..., v.narrows[i]);
        case Kind::Pointer:
          return Invoke(plan, v, i + 1, args..., v.pointers[i]);
        case Kind::Double:
          return Invoke(plan, v, i + 1, args..., v.doubles[i]);
      }
    }
  }
  Run(plan, v, plan.format.c_str(), args...);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  Plan plan;
  std::u16string format = platform::ToUtf16(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  plan.format = format.substr(0, format.find(u'\0'));
  if (!Scan(plan, data[0])) return 0;
  Invoke(plan, Choose(plan), 0);
  return 0;
}
