#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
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

const std::string ACUTE = "\xCC\x81";  // U+0301

// The cases the page's cutter is tested with as well: pieces of text, a string or [string, times].
const char* const SHARED_CASES = VREL_SOURCE_DIR "/tests/cases/mark_runs.json";

std::string joined(const nlohmann::json& pieces) {
  std::string out;
  for (const auto& p : pieces)
    out += p.is_string() ? p.get<std::string>() : times(p[0].get<std::string>(), p[1].get<size_t>());
  return out;
}

}  // namespace

TEST(MarkRuns, SharedCases) {
  std::ifstream in(SHARED_CASES);
  ASSERT_TRUE(in) << SHARED_CASES;
  const auto cases = nlohmann::json::parse(in).at("cases");
  ASSERT_GT(cases.size(), 20u);
  for (const auto& c : cases) {
    const std::string name = c.at("name");
    const std::string text = joined(c.at("in"));
    const bool unchanged = !c.contains("out");
    const std::string want = unchanged ? text : joined(c.at("out"));
    std::string scratch;
    std::string_view got = cut_mark_runs(text, scratch);
    EXPECT_EQ(std::string(got), want) << name;
    // Text with nothing to cut is answered in place, without a copy.
    if (unchanged) {
      EXPECT_EQ(got.data(), text.data()) << name;
    }
    EXPECT_EQ(cut_mark_runs(text), want) << name;
  }
}

// Bytes that are not UTF-8 (the page never sees them: they become U+FFFD first).
TEST(MarkRuns, BytesThatAreNotUtf8) {
  struct Case {
    std::string name, in, out;
  } cases[] = {
      // They stay and end a run, as the U+FFFD written for them will.
      {"invalid byte ends a run", "a" + times(ACUTE, 20) + "\xFF" + times(ACUTE, 40),
       "a" + times(ACUTE, 20) + "\xFF" + times(ACUTE, 30)},
      {"cut short at the end", "a" + times(ACUTE, 35) + "\xCC", "a" + times(ACUTE, 30) + "\xCC"},
      {"stray continuation bytes", times("\x81\x81", 40), ""},
      {"surrogate bytes", "a" + times("\xED\xA0\x80", 40), ""},
  };
  for (const auto& c : cases) {
    const std::string& want = c.out.empty() ? c.in : c.out;
    std::string scratch;
    EXPECT_EQ(std::string(cut_mark_runs(c.in, scratch)), want) << c.name;
    EXPECT_EQ(cut_mark_runs(c.in), want) << c.name;
  }
}

TEST(MarkRuns, WhatCountsAsAMark) {
  for (char32_t c : {U'\u0300', U'\u036F', U'\u0483', U'\u093E', U'\u094D', U'\u0CF3', U'\u20DD', U'\u200C',
                     U'\u200D', U'\uFE0F', U'\uFF9E', U'\U00010EFD', U'\U00011F00', U'\U0001E4EC',
                     U'\U0001F3FD', U'\U000E0067', U'\U000E01EF'})
    EXPECT_TRUE(is_combining_mark(c)) << std::hex << static_cast<uint32_t>(c);
  for (char32_t c : {U'a', U'\u00E5', U'\u02FF', U'\u0370', U'\u0905', U'\u200B', U'\u200E', U'\uFFFD',
                     U'\U0001F600', U'\U0001E4F0', U'\U0010FFFF'})
    EXPECT_FALSE(is_combining_mark(c)) << std::hex << static_cast<uint32_t>(c);
}
