#include "util/mark_runs.h"

#include <algorithm>
#include <cstring>

#include "util/utf8.h"

namespace vrel {

namespace {
#include "util/combining_marks_table.inc"

constexpr size_t RANGE_COUNT = sizeof MARK_RANGES / sizeof MARK_RANGES[0];

// The Basic Multilingual Plane as one bit a code point, so the common case is one look-up.
struct BmpMarks {
  uint64_t bits[0x10000 / 64] = {};
  BmpMarks() {
    for (const auto& r : MARK_RANGES)
      for (char32_t c = r[0]; c <= r[1] && c < 0x10000; ++c) bits[c >> 6] |= uint64_t{1} << (c & 63);
  }
};
const BmpMarks& bmp_marks() {
  static const BmpMarks table;
  return table;
}

bool in_ranges(char32_t c) {
  const auto* end = MARK_RANGES + RANGE_COUNT;
  // The first range whose last code point is not below c.
  const auto* r = std::lower_bound(MARK_RANGES, end, c, [](const char32_t (&range)[2], char32_t v) { return range[1] < v; });
  return r != end && (*r)[0] <= c;
}

// Where text[i] starts: its length in bytes, and whether it is a mark. Ill-formed bytes count
// as one character that is no mark.
inline size_t step(std::string_view text, size_t i, const BmpMarks& table, bool& mark) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + i;
  mark = false;
  if (p[0] < 0x80) return 1;
  int n = utf8_sequence(text, i);
  if (n < 0) return static_cast<size_t>(-n);
  if (p[0] < 0xCC) return 2;  // below U+0300 nothing is a mark
  if (n == 2) {
    char32_t c = (char32_t{p[0] & 0x1Fu} << 6) | (p[1] & 0x3Fu);
    mark = (table.bits[c >> 6] >> (c & 63)) & 1;
  } else if (n == 3) {
    char32_t c = (char32_t{p[0] & 0x0Fu} << 12) | (char32_t{p[1] & 0x3Fu} << 6) | (p[2] & 0x3Fu);
    mark = (table.bits[c >> 6] >> (c & 63)) & 1;
  } else {
    char32_t c = (char32_t{p[0] & 0x07u} << 18) | (char32_t{p[1] & 0x3Fu} << 12) | (char32_t{p[2] & 0x3Fu} << 6) | (p[3] & 0x3Fu);
    mark = in_ranges(c);
  }
  return static_cast<size_t>(n);
}
}  // namespace

bool is_combining_mark(char32_t c) {
  if (c < 0x10000) return (bmp_marks().bits[c >> 6] >> (c & 63)) & 1;
  return in_ranges(c);
}

std::string_view cut_mark_runs(std::string_view text, std::string& scratch) {
  // A run over the limit needs at least two bytes for every mark in it.
  if (text.size() < 2 * (MARK_RUN_LIMIT + 1)) return text;
  const BmpMarks& table = bmp_marks();
  size_t i = 0, run = 0;
  bool mark = false;
  for (;;) {
    // Plain ASCII ends every run; step over it eight bytes at a time.
    while (i + 8 <= text.size()) {
      uint64_t w;
      std::memcpy(&w, text.data() + i, 8);
      if (w & 0x8080808080808080ULL) break;
      i += 8;
      run = 0;
    }
    if (i >= text.size()) return text;
    size_t n = step(text, i, table, mark);
    run = mark ? run + 1 : 0;
    if (run > MARK_RUN_LIMIT) break;
    i += n;
  }
  // text[i] is the first mark too many: copy what came before, then go on dropping.
  scratch.assign(text.data(), i);
  while (i < text.size()) {
    size_t n = step(text, i, table, mark);
    run = mark ? run + 1 : 0;
    if (run <= MARK_RUN_LIMIT) scratch.append(text.data() + i, n);
    i += n;
  }
  return scratch;
}

std::string cut_mark_runs(std::string_view text) {
  std::string scratch;
  std::string_view cut = cut_mark_runs(text, scratch);
  return cut.data() == scratch.data() ? std::move(scratch) : std::string(text);
}

}  // namespace vrel
