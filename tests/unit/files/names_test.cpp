/*
 * Checks how attachment names are cleaned, shortened and judged, mostly through tables of input
 * and expected output. The expected strings are UTF-8 bytes, and the length limits count bytes
 * too. The tests call pure text functions and touch no files.
 */
#include <gtest/gtest.h>

#include "files/names.h"

using namespace vrel;

TEST(FileNames, SafeFileNameTable) {
  // Replacing comes before trimming: "../../etc/passwd" first becomes ".._.._etc_passwd" and then
  // loses its leading dots. A name with nothing left becomes "bilaga".
  struct Case {
    std::string in, out;
  } cases[] = {
      {"a/b\\c:d*e?f\"g<h>i|j", "a_b_c_d_e_f_g_h_i_j"},
      {"x\ty.txt", "x_y.txt"},
      {"  ..rapport.pdf.. ", "rapport.pdf"},
      {"\xC2\xA0" "bild.jpg" "\xE3\x80\x80", "bild.jpg"},
      {" . . ", "bilaga"},
      {"", "bilaga"},
      {".profile", "profile"},
      {".exe", "exe"},
      {"x.exe:", "x.exe_"},
      {"../../etc/passwd", "_.._etc_passwd"},
      {"..", "bilaga"},
      {std::string("a\0b.txt", 7), "a_b.txt"},
      {"fakt\xE2\x80\xAE" "fdp.exe", "faktfdp.exe"},
      {"\xE2\x81\xA6x\xE2\x81\xA9.pdf\xEF\xBB\xBF", "x.pdf"},
      {"a\xE2\x81\xA5" "b", "a\xE2\x81\xA5" "b"},  // U+2065 stays
      {"r\xC2\x85" "d.txt", "r_d.txt"},              // C1 control
      {"Ärende #4 – 50% (kopia).PDF", "Ärende #4 – 50% (kopia).PDF"},
      {"a\xFF" "b", "a\xEF\xBF\xBD" "b"},
      // Names that other systems reserve are ordinary file names on Linux.
      {"CON", "CON"},
      {"con.txt", "con.txt"},
      {"lpt9.tar.gz", "lpt9.tar.gz"},
      {"console.txt", "console.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(safe_file_name(c.in), c.out) << c.in;
}

TEST(FileNames, LongNamesAreShortenedKeepingTheExtension) {
  std::string stem(300, 'a');
  auto n = safe_file_name(stem + ".pdf");
  EXPECT_EQ(n.size(), 255u);
  // 251 letters and the four bytes of ".pdf" fill the 255 exactly.
  EXPECT_EQ(n.substr(251), ".pdf");
  // Cut on a character boundary: 200 two-byte letters.
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "ö";
  auto w = safe_file_name(wide + ".txt");
  EXPECT_LE(w.size(), 255u);
  EXPECT_EQ(w.substr(w.size() - 4), ".txt");
  // 251 bytes are free for the stem, but a letter takes two, so 125 letters give 250 + 4 = 254;
  // one byte more would split a letter.
  EXPECT_EQ(w.size() % 2, 0u);  // 125 whole "ö" and ".txt"
  // A huge "extension" is no extension: the whole name is cut.
  auto e = safe_file_name("a." + std::string(400, 'x'));
  EXPECT_EQ(e.size(), 255u);
  // The stem gives way to the ending: 246 letters plus the 9 bytes of " (12).pdf".
  EXPECT_EQ(fit_file_name(std::string(300, 'r'), " (12).pdf").size(), 255u);
  EXPECT_EQ(fit_file_name("rapport", " (1).pdf"), "rapport (1).pdf");
}

TEST(FileNames, DangerousTable) {
  // The verdicts agree with the cleaned names: ".exe" is cleaned to "exe", which has no extension,
  // and "x.exe:" to "x.exe_", while a trailing dot or space does not hide "exe".
  struct Case {
    const char* name;
    bool dangerous;
  } cases[] = {
      {"PROGRAM.EXE", true},   {"program.exe.", true},  {"program.exe ", true},  {"program", false},
      {"arkiv.tar.gz", false}, {".exe", false},         {"x.exe:", false},       {"a.exe.txt", false},
      {"a.pdf.exe", true},     {"skript.PS1", true},    {"installera.desktop", true},
      {"x.AppImage", true},    {"paket.deb", true},     {"paket.rpm", true},     {"kör.run", true},
      {"app.flatpakref", true}, {"spel.jar", true},     {"a.sh", true},          {"start.jnlp", true},
      {"bild.png", false},     {"bilaga-1.bin", false}, {"brev.docx", false},
      {"fakt\xE2\x80\xAE" "fdp.exe", true},  {"x.ex\xE2\x80\x8B" "e", true},
  };
  for (const auto& c : cases) EXPECT_EQ(is_dangerous_attachment(c.name), c.dangerous) << c.name;
}

TEST(FileNames, InvisibleAndExtensions) {
  EXPECT_EQ(strip_invisible_chars("a\xD8\x9C" "b\xE1\xA0\x8E" "c\xE2\x80\x8B\xE2\x80\x8F\xE2\x80\xAA\xE2\x81\xA0\xE2\x81\xA4"
                                  "\xE2\x81\xA6\xE2\x81\xA9\xEF\xBB\xBF" "d"),
            "abcd");
  // Ill-formed bytes are left as they are, for the caller to judge.
  EXPECT_EQ(strip_invisible_chars("\xE2\x80\x8B\xE2\x82" "x\xFF"), "\xE2\x82" "x\xFF");
  // The dot stays with the extension, so joining the two parts gives the name back.
  EXPECT_EQ(split_extension("arkiv.tar.gz"), (std::pair<std::string, std::string>{"arkiv.tar", ".gz"}));
  EXPECT_EQ(split_extension("README"), (std::pair<std::string, std::string>{"README", ""}));
}
