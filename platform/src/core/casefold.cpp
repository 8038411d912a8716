// The one case fold, packed at compile time from the generated list of Unicode uppercase
// mappings. Stands alone (no other platform code), so tools that link without the platform
// can compile it in.
#include "casefold.h"

namespace platform {
namespace {

struct CasePair {
  uint16_t from;
  uint16_t to;
};

constexpr CasePair kPairs[] = {
#include "casefold_pairs.inc"
};

consteval bool SameBlock(const uint16_t (&a)[256], const uint16_t (&b)[256]) {
  for (size_t i = 0; i < 256; ++i)
    if (a[i] != b[i]) return false;
  return true;
}

// Builds a two-stage table: a unit's high byte selects a block of 256 deltas, and its low byte
// selects the delta. High bytes with identical blocks share one, so all ranges without case pairs
// use a single zero block.
consteval casefold_detail::Table Pack() {
  casefold_detail::Table t{};
  size_t blocks = 0;
  for (unsigned high = 0; high < 256; ++high) {
    uint16_t block[256] = {};
    // The delta wraps modulo 65536: 0x0061 to 0x0041 is stored as 0xFFE0, and adding that in 16
    // bits gives 0x0041 again.
    for (const CasePair& p : kPairs)
      if ((p.from >> 8) == high) block[p.from & 0xFF] = static_cast<uint16_t>(p.to - p.from);
    size_t at = 0;
    while (at < blocks && !SameBlock(t.deltas[at], block)) ++at;
    if (at == blocks) {
      // Pack runs only at compile time, so reaching this throw stops the build.
      if (blocks == casefold_detail::kMaxBlocks) throw "more distinct blocks than kMaxBlocks";
      for (size_t i = 0; i < 256; ++i) t.deltas[at][i] = block[i];
      ++blocks;
    }
    t.blockOf[high] = static_cast<uint8_t>(at);
  }
  return t;
}

// Hashes both bytes of each unit in list order, so the value depends on the order of the pairs as
// well as their contents.
consteval uint32_t TableVersion() {
  uint32_t h = 2166136261u;
  for (const CasePair& p : kPairs)
    for (uint16_t unit : {p.from, p.to}) {
      h = (h ^ (unit & 0xFFu)) * 16777619u;
      h = (h ^ (unit >> 8)) * 16777619u;
    }
  return h;
}

}  // namespace

namespace casefold_detail {
// Initialised at compile time, so static constructors in other sources can already fold text.
constinit const Table kTable = Pack();
}  // namespace casefold_detail

std::u16string FoldCase(std::u16string_view text) {
  std::u16string out(text);
  for (char16_t& c : out) c = FoldCase(c);
  return out;
}

bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  if (a == b) return true;  // the usual match, same case: one memcmp
  // Units that are already equal skip the table look-ups.
  for (size_t i = 0; i < a.size(); ++i)
    if (a[i] != b[i] && FoldCase(a[i]) != FoldCase(b[i])) return false;
  return true;
}

// Orders by folded unit value, not by locale. A prefix sorts first: "ab" against "ABC" gives -1.
int CompareNoCase(std::u16string_view a, std::u16string_view b) {
  const size_t n = a.size() < b.size() ? a.size() : b.size();
  for (size_t i = 0; i < n; ++i) {
    const char16_t x = FoldCase(a[i]), y = FoldCase(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

// Hashes folded units, so strings that EqualsNoCase accepts have equal hashes and the two can
// serve one hash table.
size_t HashNoCase(std::u16string_view text) {
  uint64_t h = 1469598103934665603ull;
  for (char16_t c : text) {
    h ^= FoldCase(c);
    h *= 1099511628211ull;
  }
  return static_cast<size_t>(h);
}

uint32_t FoldCaseVersion() { return TableVersion(); }

}  // namespace platform
