#include "util/mark_runs.h"

#include <algorithm>
#include <cstring>

#include "util/utf8.h"

namespace vrel {

namespace {
#include "util/combining_marks_table.inc"

constexpr size_t RANGE_COUNT = sizeof MARK_RANGES / sizeof MARK_RANGES[0];

// Where text[i] starts: its length in bytes, and whether it is a mark. Ill-formed bytes count
// as one character that is no mark.
inline size_t step(std::string_view text, size_t i, bool& mark) {
  const auto b = static_cast<unsigned char>(text[i]);
  mark = false;
  if (b < 0xCC) {  // below U+0300 nothing is a mark
    if (b < 0x80) return 1;
    int n = utf8_sequence(text, i);
    return static_cast<size_t>(n > 0 ? n : -n);
  }
  int n = utf8_sequence(text, i);
  if (n < 0) return static_cast<size_t>(-n);
  char32_t c = 0;
  utf8_decode_at(text, i, c);
  mark = is_combining_mark(c);
  return static_cast<size_t>(n);
}
}  // namespace

bool is_combining_mark(char32_t c) {
  if (c < MARK_RANGES[0][0]) return false;
  const auto* end = MARK_RANGES + RANGE_COUNT;
  // The first range whose last code point is not below c.
  const auto* r = std::lower_bound(MARK_RANGES, end, c, [](const char32_t (&range)[2], char32_t v) { return range[1] < v; });
  return r != end && (*r)[0] <= c;
}

std::string_view cut_mark_runs(std::string_view text, std::string& scratch) {
  // A run over the limit needs at least two bytes for every mark in it.
  if (text.size() < 2 * (MARK_RUN_LIMIT + 1)) return text;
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
    size_t n = step(text, i, mark);
    run = mark ? run + 1 : 0;
    if (run > MARK_RUN_LIMIT) break;
    i += n;
  }
  // text[i] is the first mark too many: copy what came before, then go on dropping.
  scratch.assign(text.data(), i);
  while (i < text.size()) {
    size_t n = step(text, i, mark);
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
