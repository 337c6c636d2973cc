#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>

#include "core/answer_text.h"

using namespace vrel;

namespace {

// What the program's JSON writer makes of the same text.
std::string tree_dump(const std::string& s) {
  return nlohmann::ordered_json(s).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string written(const std::string& s) {
  AnswerText out;
  append_json_string(out, s);
  return std::string(out.view());
}

}  // namespace

TEST(AnswerText, JsonStringsMatchTheJsonWriterOnOddText) {
  const std::string cases[] = {
      "",
      "vanlig text",
      "\"citat\" och \\ och /",
      std::string("nul\0mitt", 8),
      "\x01\x08\x09\x0a\x0b\x0c\x0d\x1f\x7f",
      "Åsa Öberg ✉ \xF0\x9F\x98\x80",
      "\xC3",                      // cut off at the end
      "\xE2\x82",                  // cut off three-byte sequence
      "\xE2\x82" "A",              // broken by an ASCII byte, which stays
      "\xE0\x80\x80",              // over-long
      "\xC0\xAF \xC1\xBF",         // over-long two-byte forms
      "\xED\xA0\x80",              // a surrogate
      "\xF4\x90\x80\x80",          // above U+10FFFF
      "\xF5\xFF\xFE",              // never valid
      "\x80\xBF\x80",              // stray continuation bytes
      "\xF0\x9F\x98",              // cut off four-byte sequence
      "\xF0\x9F\x98" "\xF0\x9F\x98\x80",
      "a\x01\xff" "b\xc3",
  };
  for (const auto& s : cases) EXPECT_EQ(written(s), tree_dump(s)) << ::testing::PrintToString(s);

  // Random bytes, weighted towards the bytes that make and break UTF-8.
  std::mt19937 rng(16);
  const unsigned char pool[] = {'a', '"', '\\', 0x00, 0x1f, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf,
                                0xc0, 0xc2, 0xdf, 0xe0, 0xe1, 0xed, 0xef, 0xf0, 0xf1, 0xf4, 0xf5, 0xff};
  for (int n = 0; n < 20000; ++n) {
    std::string s(rng() % 12, ' ');
    for (auto& c : s) c = static_cast<char>(pool[rng() % sizeof pool]);
    ASSERT_EQ(written(s), tree_dump(s)) << "case " << n;
  }
}

TEST(AnswerText, GrowsMovesAndEndsWithNul) {
  AnswerText t("[");
  for (int i = 0; i < 100000; ++i) t.append_int(-i);
  t.append_uint(4294967295u);
  t += ']';
  EXPECT_EQ(t.view().substr(0, 5), "[0-1-");
  EXPECT_EQ(t.view().substr(t.size() - 11), "4294967295]");
  AnswerText moved(std::move(t));
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(std::string(moved.c_str()), std::string(moved.view()));
  moved.truncate(1);
  EXPECT_STREQ(moved.c_str(), "[");
  AnswerText empty;
  EXPECT_STREQ(empty.c_str(), "");
}
