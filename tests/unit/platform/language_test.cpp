// The system's own texts (GTK's dialogs, the C library's error texts) come out Swedish whatever
// locale the environment names.
#include "platform/language.h"

#include <gtest/gtest.h>
#include <langinfo.h>
#include <libintl.h>

#include <cerrno>
#include <clocale>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

namespace vrel {
namespace {

constexpr const char* kVars[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LC_CTYPE", "LANG"};

// Puts back the environment and locale the test program had.
struct SavedEnvironment {
  std::map<std::string, std::string> saved;
  SavedEnvironment() {
    for (const char* v : kVars)
      if (const char* x = std::getenv(v)) saved[v] = x;
  }
  ~SavedEnvironment() {
    for (const char* v : kVars) ::unsetenv(v);
    for (const auto& [k, x] : saved) ::setenv(k.c_str(), x.c_str(), 1);
    std::setlocale(LC_ALL, "");
  }
};

TEST(SwedishMessages, EveryEnvironmentEndsWithSwedishTexts) {
  if (!std::filesystem::exists("/usr/share/locale/sv/LC_MESSAGES/libc.mo")) {
    GTEST_SKIP() << "skipped: the C library's Swedish texts are not installed (libc-l10n)";
  }
  const bool gtk_texts = std::filesystem::exists("/usr/share/locale/sv/LC_MESSAGES/gtk30.mo");
  SavedEnvironment keep;
  const std::map<std::string, std::string> cases[] = {
      {},
      {{"LANG", "C"}},
      {{"LC_ALL", "C"}},
      {{"LC_ALL", "POSIX"}, {"LANG", "C.UTF-8"}},
      {{"LANG", "C.UTF-8"}},
      {{"LANG", "C.UTF-8"}, {"LC_MESSAGES", "C"}},
      {{"LANG", "C"}, {"LC_CTYPE", "C.UTF-8"}},
      {{"LANG", "xx_NO.UTF-8"}},  // a locale no system has
      {{"LANGUAGE", "en"}, {"LANG", "C.UTF-8"}},
  };
  for (const auto& env : cases) {
    std::string shown;
    for (const char* v : kVars) ::unsetenv(v);
    for (const auto& [k, x] : env) {
      ::setenv(k.c_str(), x.c_str(), 1);
      shown += k + "=" + x + " ";
    }
    use_swedish_messages();
    EXPECT_STREQ(std::getenv("LANGUAGE"), "sv") << shown;
    EXPECT_STREQ(std::strerror(ECONNREFUSED), "Förbindelsen förvägrad") << shown;
    EXPECT_STREQ(nl_langinfo(CODESET), "UTF-8") << shown;
    if (gtk_texts) {
      EXPECT_STREQ(dgettext("gtk30", "_Cancel"), "_Avbryt") << shown;
    }
    // What the web view's and GTK's processes do when they start: set the locale from the
    // environment again.
    std::setlocale(LC_ALL, "C");
    std::setlocale(LC_ALL, "");
    EXPECT_STREQ(std::strerror(ECONNREFUSED), "Förbindelsen förvägrad") << shown << "(again)";
  }
}

}  // namespace
}  // namespace vrel
