#include "platform/language.h"

#include <clocale>
#include <cstdlib>
#include <cstring>

namespace vrel {

namespace {

// The locale in which gettext ignores LANGUAGE and answers every text untranslated.
bool plain_c(const char* name) { return !name || std::strcmp(name, "C") == 0 || std::strcmp(name, "POSIX") == 0; }

bool set_in_environment(const char* var) {
  const char* v = std::getenv(var);
  return v && *v;
}

}  // namespace

void use_swedish_messages() {
  ::setenv("LANGUAGE", "sv", 1);
  // C.UTF-8 keeps every convention of C; unlike C it lets gettext translate, and its UTF-8
  // character set keeps å, ä and ö of the translations (in C they would be replaced).
  if (!std::setlocale(LC_ALL, "")) {
    // The environment names a locale this system does not have: everything is C anyway.
    ::setenv("LC_ALL", "C.UTF-8", 1);
  } else {
    const bool messages_c = plain_c(std::setlocale(LC_MESSAGES, nullptr));
    const bool ctype_c = plain_c(std::setlocale(LC_CTYPE, nullptr));
    if ((messages_c || ctype_c) && set_in_environment("LC_ALL")) {
      ::setenv("LC_ALL", "C.UTF-8", 1);  // LC_ALL decides every category, so it was C
    } else {
      if (messages_c) ::setenv("LC_MESSAGES", "C.UTF-8", 1);
      if (ctype_c) ::setenv("LC_CTYPE", "C.UTF-8", 1);
    }
  }
  // GTK and the web view's processes set their locale from the environment again.
  std::setlocale(LC_ALL, "");
}

}  // namespace vrel
