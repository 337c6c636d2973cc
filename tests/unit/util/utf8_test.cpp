/*
 * Checks the UTF-8 helpers from two sides. One table feeds whole strings through utf8_lossy and
 * is_valid_utf8, while the other pins what utf8_sequence returns at offset 0, including how many
 * bytes a broken sequence spans.
 */
#include <gtest/gtest.h>

#include "util/utf8.h"

using namespace vrel;

namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD

}  // namespace

// One U+FFFD per maximal ill-formed part; well-formed text comes out byte for byte, and only
// that is valid.
TEST(Utf8, LossyTable) {
  // NUL input needs an explicit length, since construction from a plain literal stops at the first
  // NUL. Literals are split after some hex escapes because a following letter such as b would be
  // read as another hex digit.
  struct Case {
    const char* what;
    std::string in, out;
  } cases[] = {
      {"empty", "", ""},
      {"ASCII with NUL", std::string("a\0b", 3), std::string("a\0b", 3)},
      {"two, three and four bytes", "Åsa ✉ \xF0\x9F\x98\x80 ok", "Åsa ✉ \xF0\x9F\x98\x80 ok"},
      {"highest code points", "\xEF\xBF\xBF\xF4\x8F\xBF\xBF", "\xEF\xBF\xBF\xF4\x8F\xBF\xBF"},
      {"lone invalid byte", "a\xFF" "b", "a" + R + "b"},
      {"cut two-byte at the end", "x\xC3", "x" + R},
      {"cut three-byte, ASCII after", "\xE2\x82" "x", R + "x"},
      {"cut four-byte, then a whole one", "\xF0\x9F\x98\xF0\x9F\x98\x80", R + "\xF0\x9F\x98\x80"},
      {"stray continuation bytes", "\x80\x80", R + R},
      {"overlong two-byte", "\xC0\xAF \xC1\xBF", R + R + " " + R + R},
      {"overlong three-byte", "\xE0\x80\x80", R + R + R},
      {"overlong four-byte", "\xF0\x8F\xBF\xBF", R + R + R + R},
      {"surrogate", "\xED\xA0\x80", R + R + R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"never-used lead bytes", "\xF5\xFF\xFE", R + R + R},
      {"broken by a lead byte", "\xE2\xC3\xA5", R + "\xC3\xA5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << c.what;
    // Every ill-formed row changes when repaired, so equality of input and output doubles as the
    // expected validity.
    EXPECT_EQ(is_valid_utf8(c.in), c.in == c.out) << c.what;
  }
}

TEST(Utf8, SequenceLengths) {
  struct Case {
    std::string s;
    // Positive is the length of a well-formed sequence; negative is the length of the ill-formed
    // part, negated. F0 9F 98 gives -3, but E0 9F gives -1 because 9F cannot follow E0.
    int want;
  } cases[] = {
      {"a", 1}, {"\xC3\xA5", 2}, {"\xE2\x9C\x89", 3}, {"\xF0\x9F\x98\x80", 4},
      {"\x80", -1}, {"\xC0\x80", -1}, {"\xE0\x9F\x80", -1}, {"\xE2\x82", -2},
      {"\xF0\x9F\x98", -3}, {"\xF4\x8F\xBF\x7F", -3}, {"\xED\xBF\x80", -1},
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_sequence(c.s, 0), c.want) << ::testing::PrintToString(c.s);
}
