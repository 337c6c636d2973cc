#include <gtest/gtest.h>

#include <string>

#include "util/mark_runs.h"

using namespace vrel;

namespace {

std::string times(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

const std::string ACUTE = "\xCC\x81";       // U+0301
const std::string GRAVE = "\xCC\x80";       // U+0300
const std::string ZWJ = "\xE2\x80\x8D";     // U+200D
const std::string DEVA_AA = "\xE0\xA4\xBE";  // U+093E, a spacing mark (Mc)

}  // namespace

TEST(MarkRuns, Table) {
  struct Case {
    std::string name, in, out;
  } cases[] = {
      // Ordinary text, long enough to be looked at, comes out unchanged.
      {"swedish", times("Räksmörgås på Åland, ärligt talat övermäktigt. ", 4), ""},
      {"vietnamese precomposed", times("Tiếng Việt có dấu: Nguyễn Thị Hương, phở bò. ", 4), ""},
      // The same with its accents as combining marks (e, circumflex, acute): two in a row.
      {"vietnamese decomposed", times("Tie\xCC\x82\xCC\x81ng Vie\xCC\xA3\xCC\x82t ", 10), ""},
      {"hindi", times("नमस्ते दुनिया, हिन्दी में लिखा पाठ। क्षत्रिय ", 4), ""},
      {"zalgo of ten", times("h" + times(ACUTE, 10), 20), ""},
      {"emoji with joiners", times("👩\u200D👩\u200D👧\u200D👦 👍🏽 ", 10), ""},
      {"exactly the limit", "a" + times(ACUTE, 30) + "b", ""},
      // Floods are cut to their first thirty marks.
      {"subject flood", "Bomb a" + times(ACUTE, 100'000), "Bomb a" + times(ACUTE, 30)},
      {"one over", "a" + times(ACUTE, 31) + "b", "a" + times(ACUTE, 30) + "b"},
      {"flood without a base", times(GRAVE, 40) + "x", times(GRAVE, 30) + "x"},
      {"two floods", "a" + times(ACUTE, 50) + " b" + times(GRAVE, 45), "a" + times(ACUTE, 30) + " b" + times(GRAVE, 30)},
      {"mixed marks count together", "a" + times(ACUTE + GRAVE + DEVA_AA, 20), "a" + times(ACUTE + GRAVE + DEVA_AA, 10)},
      {"joiners between marks do not reset the run", "e" + times(ACUTE + ZWJ, 40), "e" + times(ACUTE + ZWJ, 15)},
      // Bytes that are not UTF-8 stay and end a run, as the U+FFFD written for them will.
      {"invalid byte ends a run", "a" + times(ACUTE, 20) + "\xFF" + times(ACUTE, 40),
       "a" + times(ACUTE, 20) + "\xFF" + times(ACUTE, 30)},
      {"cut short at the end", "a" + times(ACUTE, 35) + "\xCC", "a" + times(ACUTE, 30) + "\xCC"},
      {"stray continuation bytes", times("\x81\x81", 40), ""},
      {"surrogate bytes", "a" + times("\xED\xA0\x80", 40), ""},
  };
  for (const auto& c : cases) {
    const std::string& want = c.out.empty() ? c.in : c.out;
    std::string scratch;
    std::string_view got = cut_mark_runs(c.in, scratch);
    EXPECT_EQ(std::string(got), want) << c.name;
    // Text with nothing to cut is answered in place, without a copy.
    if (c.out.empty()) {
      EXPECT_EQ(got.data(), c.in.data()) << c.name;
    }
    EXPECT_EQ(cut_mark_runs(c.in), want) << c.name;
  }
}

TEST(MarkRuns, WhatCountsAsAMark) {
  for (char32_t c : {U'\u0300', U'\u036F', U'\u0483', U'\u093E', U'\u094D', U'\u20DD', U'\u200D', U'\uFE0F',
                     U'\U0001F3FD', U'\U000E0067', U'\U000E01EF'})
    EXPECT_TRUE(is_combining_mark(c)) << std::hex << static_cast<uint32_t>(c);
  for (char32_t c : {U'a', U'\u00E5', U'\u02FF', U'\u0370', U'\u0905', U'\u200B', U'\uFFFD', U'\U0001F600',
                     U'\U0010FFFF'})
    EXPECT_FALSE(is_combining_mark(c)) << std::hex << static_cast<uint32_t>(c);
}
