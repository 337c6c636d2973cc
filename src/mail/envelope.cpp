#include "mail/envelope.h"

#include <gmime/gmime.h>

#include <string>

#include "mail/mime_parts.h"

namespace vrel {

bool is_envelope_address(std::string_view text) {
  if (text.empty() || text.size() > 998) return false;
  for (unsigned char ch : text)
    if (ch <= 0x20 || ch == 0x7f || ch == '<' || ch == '>' || ch == ',' || ch == ';' || ch == '"' || ch == '(' ||
        ch == ')')
      return false;
  const auto at = text.rfind('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == text.size()) return false;

  mime::ensure_init();
  const std::string wrapped = "<" + std::string(text) + ">";
  InternetAddressList* list = internet_address_list_parse(nullptr, wrapped.c_str());
  if (!list) return false;
  bool ok = false;
  if (internet_address_list_length(list) == 1) {
    InternetAddress* a = internet_address_list_get_address(list, 0);
    if (INTERNET_ADDRESS_IS_MAILBOX(a)) {
      const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
      ok = addr && std::string_view(addr) == text;
    }
  }
  g_object_unref(list);
  return ok;
}

}  // namespace vrel
