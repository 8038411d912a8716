// The wide printf engine with Microsoft's rules: %s/%c take the format's own width (wide),
// %S/%C the other one; l is 32 bits; I64, ll, I, z, j, t select 64 bits; an integer
// precision is a minimum digit count that disables the 0 flag; %p is 16 upper-case hex
// digits; %n is refused. Narrow strings are decoded as UTF-8.
#include "wformat.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "utf.h"

namespace platform::crt {
namespace {

// Counts every unit and stores those that fit.
class Sink {
 public:
  // A null buffer forces the capacity to 0, so both Put overloads only count and never touch the
  // pointer. This is how a size query runs through the same code as real output.
  Sink(WCHAR* buffer, size_t capacity) : m_buffer(buffer), m_capacity(buffer ? capacity : 0) {}

  void Put(WCHAR c) {
    if (m_length < m_capacity) m_buffer[m_length] = c;
    ++m_length;
  }
  // Stores the part that still fits but adds the full n to the length. With capacity 4 and length
  // 3, putting 5 units stores one and leaves the length at 8, so the caller learns how much room
  // the whole output needs.
  void Put(const WCHAR* s, size_t n) {
    if (m_length < m_capacity) {
      const size_t room = m_capacity - m_length;
      std::memcpy(m_buffer + m_length, s, sizeof(WCHAR) * (n < room ? n : room));
    }
    m_length += n;
  }
  // The step through unsigned char keeps a byte of 0x80 or more from being sign-extended into a
  // 0xFFxx unit.
  void PutAscii(const char* s, size_t n) {
    for (size_t i = 0; i < n; ++i) Put(static_cast<WCHAR>(static_cast<unsigned char>(s[i])));
  }
  void Fill(WCHAR c, size_t n) {
    for (size_t i = 0; i < n; ++i) Put(c);
  }
  size_t Length() const { return m_length; }

 private:
  WCHAR* m_buffer;
  size_t m_capacity;
  size_t m_length = 0;
};

enum class Size { Default, Char, Short, Long, LongLong, Int32, Int64, Pointer, LongDouble, Wide };

// One parsed conversion. ParseSpec fills it, EmitOne picks the argument type from size and
// conversion, and the Emit functions read the flags, width and precision.
struct Spec {
  bool left = false;
  bool plus = false;
  bool space = false;
  bool alternate = false;
  bool zero = false;
  size_t width = 0;
  int precision = -1;  // -1: none
  Size size = Size::Default;
  WCHAR conversion = 0;
};

// The limit fits in an int, so width and precision can be cast to int for snprintf, and it stops
// ParseNumber long before its multiplication could overflow.
constexpr size_t kMaxWidthOrPrecision = 100000000;

bool ParseNumber(const WCHAR*& p, size_t& value) {
  value = 0;
  while (*p >= u'0' && *p <= u'9') {
    value = value * 10 + static_cast<size_t>(*p - u'0');
    if (value > kMaxWidthOrPrecision) return false;
    ++p;
  }
  return true;
}

// Parses what follows '%' up to and including the conversion character.
bool ParseSpec(const WCHAR*& p, va_list* args, Spec& spec) {
  // Flags may come in any order and may repeat. A 0 is taken as a flag only here, before the
  // width, so %010d gives the zero flag and then width 10.
  for (;; ++p) {
    if (*p == u'-') spec.left = true;
    else if (*p == u'+') spec.plus = true;
    else if (*p == u' ') spec.space = true;
    else if (*p == u'#') spec.alternate = true;
    else if (*p == u'0') spec.zero = true;
    else break;
  }
  // A star takes its value from the argument list. Width is read before precision and both before
  // the converted value, so this order must match the order in which callers pass them.
  if (*p == u'*') {
    ++p;
    const int w = va_arg(*args, int);
    // A negative width means left alignment with the absolute value: -8 acts like the - flag with
    // width 8. INT_MIN has no positive int counterpart, so it is refused before the negation
    // below.
    if (w < 0) {
      spec.left = true;
      if (w == INT_MIN) return false;
    }
    spec.width = static_cast<size_t>(w < 0 ? -w : w);
    if (spec.width > kMaxWidthOrPrecision) return false;
  } else if (!ParseNumber(p, spec.width)) {
    return false;
  }
  if (*p == u'.') {
    ++p;
    if (*p == u'*') {
      ++p;
      const int pr = va_arg(*args, int);
      // A negative precision argument counts as no precision at all, which differs from precision
      // 0.
      spec.precision = pr < 0 ? -1 : pr;
      if (pr > static_cast<int>(kMaxWidthOrPrecision)) return false;
    } else {
      size_t pr;
      if (!ParseNumber(p, pr)) return false;
      spec.precision = static_cast<int>(pr);
    }
  }
  switch (*p) {
    case u'h':
      ++p;
      if (*p == u'h') {
        ++p;
        spec.size = Size::Char;
      } else {
        spec.size = Size::Short;
      }
      break;
    case u'l':
      ++p;
      if (*p == u'l') {
        ++p;
        spec.size = Size::LongLong;
      } else {
        spec.size = Size::Long;
      }
      break;
    case u'w':
      ++p;
      spec.size = Size::Wide;
      break;
    case u'L':
      ++p;
      spec.size = Size::LongDouble;
      break;
    case u'j':
      ++p;
      spec.size = Size::Int64;
      break;
    case u'z':
    case u't':
      ++p;
      spec.size = Size::Pointer;
      break;
    case u'I':
      ++p;
      if (p[0] == u'6' && p[1] == u'4') {
        p += 2;
        spec.size = Size::Int64;
      } else if (p[0] == u'3' && p[1] == u'2') {
        p += 2;
        spec.size = Size::Int32;
      } else {
        spec.size = Size::Pointer;
      }
      break;
    default:
      break;
  }
  // The format ended inside a conversion, as in a trailing %. Refusing here keeps p from stepping
  // over the terminator.
  if (*p == 0) return false;
  spec.conversion = *p++;
  return true;
}

bool Is64Bit(Size size) {
  return size == Size::LongLong || size == Size::Int64 || size == Size::Pointer;
}

// Arguments narrower than int arrive promoted to int, so they are read as int and cut down
// afterwards. With hh the argument 300 (0x12C) becomes 44 (0x2C).
long long ReadSigned(const Spec& spec, va_list* args) {
  if (Is64Bit(spec.size)) return va_arg(*args, long long);
  const int v = va_arg(*args, int);
  if (spec.size == Size::Char) return static_cast<signed char>(v);
  if (spec.size == Size::Short) return static_cast<short>(v);
  return v;
}

// The cast after reading drops the sign-extended upper bits: -1 printed with %hx gives ffff and
// not ffffffff.
unsigned long long ReadUnsigned(const Spec& spec, va_list* args) {
  if (Is64Bit(spec.size)) return va_arg(*args, unsigned long long);
  const unsigned v = va_arg(*args, unsigned);
  if (spec.size == Size::Char) return static_cast<unsigned char>(v);
  if (spec.size == Size::Short) return static_cast<unsigned short>(v);
  return v;
}

// Called once before and once after the content with the same length. Only the call whose side is
// opposite to the alignment fills, so the padding appears exactly once.
void Pad(Sink& out, const Spec& spec, size_t contentLength, bool leftSide) {
  if (spec.width <= contentLength) return;
  if (spec.left != leftSide) out.Fill(u' ', spec.width - contentLength);
}

// Text of a string or character conversion, padded to the width. The 0 flag pads with zeros,
// as Microsoft's CRT does.
void EmitText(Sink& out, const Spec& spec, const WCHAR* text, size_t length) {
  const WCHAR padChar = spec.zero && !spec.left ? u'0' : u' ';
  if (!spec.left && spec.width > length) out.Fill(padChar, spec.width - length);
  out.Put(text, length);
  if (spec.left && spec.width > length) out.Fill(u' ', spec.width - length);
}

// Builds the number from three parts: prefix (sign or 0x), leading zeros and digits. All lengths
// are settled before the first unit goes out, because left padding has to be written first.
void EmitInteger(Sink& out, const Spec& spec, unsigned long long magnitude, bool negative, bool isSigned) {
  unsigned base = 10;
  const char* digitSet = "0123456789abcdef";
  switch (spec.conversion) {
    case u'o':
      base = 8;
      break;
    case u'x':
      base = 16;
      break;
    case u'X':
      base = 16;
      digitSet = "0123456789ABCDEF";
      break;
    default:
      break;
  }
  // Base 8 needs the most room, 22 digits for a 64-bit value, so the array cannot overflow.
  char digits[64];
  size_t n = 0;
  // Decimal by a constant divisor, which compiles to a multiply instead of a division.
  if (base == 10)
    for (unsigned long long v = magnitude; v != 0; v /= 10) digits[n++] = static_cast<char>('0' + v % 10);
  else
    for (unsigned long long v = magnitude; v != 0; v /= base) digits[n++] = digitSet[v % base];
  // digits[] holds the number reversed; a missing precision means at least one digit.
  const size_t minDigits = spec.precision < 0 ? 1 : static_cast<size_t>(spec.precision);
  // Zero produces no digits in the loops above, so its single 0 comes from this count. With an
  // explicit precision of 0, the value 0 therefore prints no digit.
  size_t zeros = n < minDigits ? minDigits - n : 0;
  // The # flag guarantees a leading 0 in octal, but adds none when the precision already did. The
  // value 8 gives 010, and 0 with %#.0o gives a single 0.
  if (spec.alternate && base == 8 && zeros == 0 && (n == 0 || digits[n - 1] != '0')) zeros = 1;

  char prefix[2];
  size_t prefixLength = 0;
  if (isSigned) {
    if (negative) prefix[prefixLength++] = '-';
    else if (spec.plus) prefix[prefixLength++] = '+';
    else if (spec.space) prefix[prefixLength++] = ' ';
  } else if (spec.alternate && base == 16 && magnitude != 0) {
    prefix[prefixLength++] = '0';
    prefix[prefixLength++] = spec.conversion == u'X' ? 'X' : 'x';
  }
  size_t length = prefixLength + zeros + n;
  // Zero padding is added to the zeros after the prefix, not in front of it. For -42 with %08d the
  // length is 3, so five zeros are added and the result is -0000042. Both Pad calls then find
  // nothing to fill.
  if (spec.zero && !spec.left && spec.precision < 0 && spec.width > length) {
    zeros += spec.width - length;
    length = spec.width;
  }
  Pad(out, spec, length, true);
  out.PutAscii(prefix, prefixLength);
  out.Fill(u'0', zeros);
  for (size_t i = n; i > 0; --i) out.Put(static_cast<WCHAR>(digits[i - 1]));
  Pad(out, spec, length, false);
}

void EmitPointer(Sink& out, const Spec& spec, const void* p) {
  static const char kHex[] = "0123456789ABCDEF";
  WCHAR text[16];
  auto v = reinterpret_cast<uintptr_t>(p);
  // Fills from the last digit backwards, four bits at a time, so leading zeros appear without
  // extra work.
  for (int i = 15; i >= 0; --i, v >>= 4) text[i] = static_cast<WCHAR>(kHex[v & 0xF]);
  // A pointer already has all its digits, so a wider field is filled with spaces even when the 0
  // flag is given.
  Spec padding = spec;
  padding.zero = false;
  EmitText(out, padding, text, 16);
}

// Finite numbers and infinities are delegated to snprintf with a rebuilt narrow format. NaN is
// handled first because its spelling here differs from the C library's.
void EmitFloat(Sink& out, const Spec& spec, double value) {
  const bool upper = spec.conversion == u'E' || spec.conversion == u'F' || spec.conversion == u'G' ||
                     spec.conversion == u'A';
  if (std::isnan(value)) {
    // Microsoft's spelling: "nan" and, for the default (negative) NaN, "-nan(ind)".
    const char* text = std::signbit(value) ? (upper ? "-NAN(IND)" : "-nan(ind)") : (upper ? "NAN" : "nan");
    std::u16string wide = platform::ToUtf16(text);
    if (!std::signbit(value) && (spec.plus || spec.space)) wide.insert(wide.begin(), spec.plus ? u'+' : u' ');
    Spec padding = spec;
    padding.zero = false;
    EmitText(out, padding, wide.data(), wide.size());
    return;
  }
  // The longest format is a percent sign, five flags, a star, a dot with a star, the conversion
  // and the terminator: 11 characters.
  char format[32];
  size_t f = 0;
  format[f++] = '%';
  if (spec.left) format[f++] = '-';
  if (spec.plus) format[f++] = '+';
  if (spec.space) format[f++] = ' ';
  if (spec.alternate) format[f++] = '#';
  // Zeros in front of inf would make no sense, so the flag is dropped for infinities.
  if (spec.zero && std::isfinite(value)) format[f++] = '0';
  // Width and precision are passed as arguments through stars, so no number has to be written into
  // the format.
  format[f++] = '*';
  if (spec.precision >= 0) {
    format[f++] = '.';
    format[f++] = '*';
  }
  format[f++] = static_cast<char>(spec.conversion);
  format[f] = 0;
  const int width = static_cast<int>(spec.width);
  char small[128];
  int n = spec.precision >= 0 ? std::snprintf(small, sizeof small, format, width, spec.precision, value)
                              : std::snprintf(small, sizeof small, format, width, value);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof small) {
    out.PutAscii(small, static_cast<size_t>(n));
    return;
  }
  // snprintf returned the full length without its terminator. The second call needs one more
  // character for it, and PutAscii then leaves it out.
  std::string big(static_cast<size_t>(n) + 1, '\0');
  if (spec.precision >= 0) std::snprintf(big.data(), big.size(), format, width, spec.precision, value);
  else std::snprintf(big.data(), big.size(), format, width, value);
  out.PutAscii(big.data(), static_cast<size_t>(n));
}

bool EmitNarrowString(Sink& out, const Spec& spec, const char* s) {
  if (!s) s = "(null)";
  // With a precision, at most that many bytes are read, so the string needs no terminator within
  // them. Precision counts bytes before decoding, while the width in EmitText counts UTF-16 units
  // after it.
  const size_t length = spec.precision >= 0 ? strnlen(s, static_cast<size_t>(spec.precision)) : std::strlen(s);
  std::u16string wide = platform::ToUtf16(std::string_view(s, length));
  EmitText(out, spec, wide.data(), wide.size());
  return true;
}

void EmitWideString(Sink& out, const Spec& spec, const WCHAR* s) {
  if (!s) s = u"(null)";
  size_t length = 0;
  // The loop tests the limit before it reads a unit, so %.3s works on a three-unit array without a
  // terminator.
  const size_t limit = spec.precision >= 0 ? static_cast<size_t>(spec.precision) : SIZE_MAX;
  while (length < limit && s[length]) ++length;
  EmitText(out, spec, s, length);
}

// Wide unless the conversion or the size prefix asks for narrow: %S %C %hs %hc.
bool IsNarrow(const Spec& spec) {
  // The size prefix is checked before the conversion letter and wins over it: %hs is narrow, and
  // %lS and %wS are wide.
  if (spec.size == Size::Short) return true;
  if (spec.size == Size::Long || spec.size == Size::Wide) return false;
  return spec.conversion == u'S' || spec.conversion == u'C';
}

// Reads exactly one argument for each conversion except %%, which takes none. args is a pointer,
// so what is consumed here and in ParseSpec stays consumed for the next conversion.
bool EmitOne(Sink& out, const Spec& spec, va_list* args) {
  switch (spec.conversion) {
    case u'd':
    case u'i': {
      const long long v = ReadSigned(spec, args);
      // Negating in unsigned arithmetic gives the right magnitude even for the smallest long long,
      // where negating the signed value would overflow.
      const unsigned long long magnitude = v < 0 ? 0ull - static_cast<unsigned long long>(v) : v;
      EmitInteger(out, spec, magnitude, v < 0, true);
      return true;
    }
    case u'u':
    case u'o':
    case u'x':
    case u'X':
      EmitInteger(out, spec, ReadUnsigned(spec, args), false, false);
      return true;
    case u'c':
    case u'C': {
      const int v = va_arg(*args, int);
      WCHAR c = static_cast<WCHAR>(v);
      if (IsNarrow(spec)) {
        // A single byte of 0x80 or more is not a complete UTF-8 character, so it becomes the
        // replacement character U+FFFD.
        const auto byte = static_cast<unsigned char>(v);
        c = byte < 0x80 ? byte : 0xFFFD;
      }
      Spec textSpec = spec;
      textSpec.precision = -1;
      EmitText(out, textSpec, &c, 1);
      return true;
    }
    case u's':
    case u'S':
      if (IsNarrow(spec)) return EmitNarrowString(out, spec, va_arg(*args, const char*));
      EmitWideString(out, spec, va_arg(*args, const WCHAR*));
      return true;
    case u'p':
      EmitPointer(out, spec, va_arg(*args, const void*));
      return true;
    case u'e':
    case u'E':
    case u'f':
    case u'F':
    case u'g':
    case u'G':
    case u'a':
    case u'A':
      // long double is double on the platform, so %Lf reads a double too.
      EmitFloat(out, spec, va_arg(*args, double));
      return true;
    case u'%':
      out.Put(u'%');
      return true;
    default:  // %n (disabled on the platform) and unknown conversions
      return false;
  }
}

}  // namespace

ptrdiff_t FormatWide(WCHAR* buffer, size_t capacity, const WCHAR* format, va_list* args) {
  if (!format) {
    errno = EINVAL;
    return -1;
  }
  Sink out(buffer, capacity);
  for (const WCHAR* p = format; *p;) {
    if (*p != u'%') {
      // Literal text between conversions is copied as one run instead of unit by unit.
      const WCHAR* run = p;
      while (*p && *p != u'%') ++p;
      out.Put(run, static_cast<size_t>(p - run));
      continue;
    }
    ++p;
    Spec spec;
    // On a refusal the buffer may already hold the output of earlier conversions. Callers must
    // clear it or ignore it.
    if (!ParseSpec(p, args, spec) || !EmitOne(out, spec, args)) {
      errno = EINVAL;
      return -1;
    }
    // Checking after each conversion ends a format with many huge widths early. The check after
    // the loop covers literal text that follows the last conversion.
    if (out.Length() > static_cast<size_t>(INT_MAX)) {
      errno = EOVERFLOW;
      return -1;
    }
  }
  if (out.Length() > static_cast<size_t>(INT_MAX)) {
    errno = EOVERFLOW;
    return -1;
  }
  return static_cast<ptrdiff_t>(out.Length());
}

bool FormatWideToString(std::u16string& out, const WCHAR* format, va_list args) {
  WCHAR small[256];
  // FormatWide needs a pointer to a va_list. Where va_list is an array type, a parameter of that
  // type is really a pointer and its address has the wrong type, so a local copy is used.
  va_list first;
  va_copy(first, args);
  const ptrdiff_t n = FormatWide(small, 256, format, &first);
  va_end(first);
  if (n < 0) return false;
  // No terminator is written, so an output of exactly 256 units still fits the stack buffer.
  if (n <= 256) {
    out.assign(small, static_cast<size_t>(n));
    return true;
  }
  out.resize(static_cast<size_t>(n));
  // The first pass consumed its copy, so the second one starts from a fresh copy of the untouched
  // args.
  va_list second;
  va_copy(second, args);
  FormatWide(out.data(), out.size(), format, &second);
  va_end(second);
  return true;
}

}  // namespace platform::crt
