// The core's and the page's tables of marks are written by one generator from one pinned
// UnicodeData.txt; these check that the committed tables are that generator's output.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#if __has_include(<unicode/uchar.h>)
#include <unicode/uchar.h>
#endif

#include "run_command.h"
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

const fs::path SOURCE = VREL_SOURCE_DIR;
const fs::path GENERATOR = SOURCE / "tools/marks/gen_mark_ranges.py";
const fs::path CPP_TABLE = SOURCE / "src/util/combining_marks_table.inc";
const fs::path JS_TABLE = SOURCE / "ui/src/09-mark-ranges.js";
// Debian's unicode-data package.
const fs::path UNICODE_DATA = "/usr/share/unicode/UnicodeData.txt";

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The numbers of a table after its comment lines, in order.
std::vector<unsigned long> numbers_in(const std::string& table) {
  std::vector<unsigned long> out;
  std::istringstream lines(table);
  const std::regex hex("0x([0-9A-Fa-f]+)");
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("//", 0) == 0) continue;
    for (std::sregex_iterator m(line.begin(), line.end(), hex), end; m != end; ++m)
      out.push_back(std::stoul((*m)[1].str(), nullptr, 16));
  }
  return out;
}

int generate(const fs::path& data, const fs::path& dir) {
  return vrel::test::run_command({"/usr/bin/python3", GENERATOR.string(), "--data", data.string(), "--cpp",
                                  (dir / "table.inc").string(), "--js", (dir / "table.js").string()})
      .status;
}

}  // namespace

TEST(MarkTables, CoreAndPageHoldTheSameRanges) {
  const std::string cpp = read_file(CPP_TABLE), js = read_file(JS_TABLE);
  const auto ranges = numbers_in(cpp);
  ASSERT_GT(ranges.size(), 600u);
  EXPECT_EQ(numbers_in(js), ranges);
  // Both name the same pinned source in their first lines.
  EXPECT_EQ(cpp.substr(0, cpp.find("\n// Ranges")), js.substr(0, js.find("\n// Ranges")));
  EXPECT_NE(cpp.find("SHA-256"), std::string::npos);
}

TEST(MarkTables, CommittedTablesAreWhatThePinnedDataGives) {
  if (!fs::exists(UNICODE_DATA))
    GTEST_SKIP() << "skipped: no " << UNICODE_DATA << " (Debian's unicode-data package), so the committed mark "
                 << "tables are not regenerated here";
  vrel::test::TempDir dir;
  ASSERT_EQ(generate(UNICODE_DATA, dir.path()), 0) << "the generator refused " << UNICODE_DATA;
  EXPECT_EQ(read_file(dir.path() / "table.inc"), read_file(CPP_TABLE)) << "regenerate with " << GENERATOR;
  EXPECT_EQ(read_file(dir.path() / "table.js"), read_file(JS_TABLE)) << "regenerate with " << GENERATOR;
}

TEST(MarkTables, GeneratorRefusesAnotherDataFile) {
  vrel::test::TempDir dir;
  const fs::path other = dir.path() / "UnicodeData.txt";
  std::ofstream(other) << "0300;COMBINING GRAVE ACCENT;Mn;230;NSM;;;;;N;NON-SPACING GRAVE;;;;\n";
  EXPECT_EQ(generate(other, dir.path()), 3);
  EXPECT_FALSE(fs::exists(dir.path() / "table.inc"));
  EXPECT_FALSE(fs::exists(dir.path() / "table.js"));
  EXPECT_EQ(generate(dir.path() / "absent.txt", dir.path()), 2);
}

// The web view lays text out with the system's ICU: a table older than its Unicode would let
// piles of the newer marks through.
TEST(MarkTables, AtLeastAsNewAsTheIcuOfTheWebView) {
#ifdef U_UNICODE_VERSION
  const std::string head = read_file(CPP_TABLE);
  std::smatch m;
  ASSERT_TRUE(std::regex_search(head, m, std::regex("of Unicode (\\d+)\\.(\\d+)")));
  int icu_major = 0, icu_minor = 0;
  ASSERT_EQ(std::sscanf(U_UNICODE_VERSION, "%d.%d", &icu_major, &icu_minor), 2);
  const std::pair table{std::stoi(m[1].str()), std::stoi(m[2].str())};
  EXPECT_GE(table, std::pair(icu_major, icu_minor)) << "ICU's Unicode is " << U_UNICODE_VERSION;
#else
  GTEST_SKIP() << "skipped: no ICU headers to tell the Unicode version of the ICU the web view uses";
#endif
}
