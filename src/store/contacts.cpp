#include "store/contacts.h"

#include <locale.h>
#include <wctype.h>

#include "store/message_list.h"
#include "util/text.h"
#include "util/utf8.h"

namespace vrel::store {

namespace {

const char* const kUpsert =
    "INSERT INTO contacts(account, addr, name, uses, last) VALUES(?1,?2,?3,1,?4)\n"
    "         ON CONFLICT(account, addr) DO UPDATE SET uses=uses+1, last=MAX(last, excluded.last),\n"
    "           name=CASE WHEN excluded.name<>'' THEN excluded.name ELSE name END";

const char* const kSuggest =
    "SELECT name, addr FROM contacts WHERE account=?1 AND (addr LIKE ?2 OR lower(name) LIKE ?2 OR lower(name) LIKE ?3)\n"
    "         ORDER BY uses DESC, last DESC LIMIT 6";

// The C.UTF-8 locale carries the whole Unicode case table; used through the *_l calls so the
// process locale stays untouched.
// Null when the system has no UTF-8 locale; then only ASCII letters are lowered.
locale_t utf8_locale() {
  static locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return l ? l : newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(nullptr));
  }();
  return loc;
}


bool is_cased(char32_t c) {
  if (!utf8_locale()) return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  auto w = static_cast<wint_t>(c);
  return iswupper_l(w, utf8_locale()) || iswlower_l(w, utf8_locale());
}

// The common case-ignorable marks: apostrophes, full stop, colon, soft hyphen, combining marks.
bool is_case_ignorable(char32_t c) {
  return c == '\'' || c == '.' || c == ':' || c == 0xAD || c == 0x2019 || (c >= 0x300 && c <= 0x36F);
}

}  // namespace

std::string unicode_lower(std::string_view s) {
  std::vector<char32_t> cps;
  std::vector<std::string_view> raw;  // undecodable bytes stay as they are
  cps.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    char32_t c;
    size_t n = utf8_decode_at(s, i, c);
    if (n == 0) {
      cps.push_back(0xFFFFFFFF);
      raw.push_back(s.substr(i, 1));
      ++i;
    } else {
      cps.push_back(c);
      i += n;
    }
  }
  std::string out;
  out.reserve(s.size());
  size_t next_raw = 0;
  for (size_t k = 0; k < cps.size(); ++k) {
    char32_t c = cps[k];
    if (c == 0xFFFFFFFF) {
      out += raw[next_raw++];
    } else if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
    } else if (c == 0x130) {
      utf8_append(out, 'i');  // capital I with dot keeps its dot as a combining mark
      utf8_append(out, 0x307);
    } else if (c == 0x3A3) {
      // Capital sigma at the end of a word becomes the final form.
      size_t b = k;
      bool before = false;
      while (b > 0) {
        char32_t p = cps[--b];
        if (p == 0xFFFFFFFF || is_case_ignorable(p)) continue;
        before = is_cased(p);
        break;
      }
      bool after = false;
      for (size_t a = k + 1; a < cps.size(); ++a) {
        char32_t q = cps[a];
        if (q == 0xFFFFFFFF || is_case_ignorable(q)) continue;
        after = is_cased(q);
        break;
      }
      utf8_append(out, before && !after ? 0x3C2 : 0x3C3);
    } else if (!utf8_locale()) {
      utf8_append(out, c);
    } else {
      utf8_append(out, static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), utf8_locale())));
    }
  }
  return out;
}

Status record_contact(Db& db, std::string_view account, std::string_view name, std::string_view address,
                      int64_t time) {
  std::string addr = unicode_lower(trim(address));
  if (addr.empty()) return {};
  if (addr == account) return {};  // the user's own address is never a contact
  auto st = db.cached(kUpsert);
  if (!st) return st.error();
  (*st)->bind(1, account).bind(2, addr).bind(3, trim(name)).bind(4, time);
  auto s = (*st)->run();
  (*st)->reset();
  return s;
}

std::string clean_contact_query(std::string_view trimmed) {
  std::string lower = unicode_lower(trimmed);
  std::string out;
  out.reserve(lower.size());
  for (char c : lower)
    if (c != '%' && c != '_') out += c;
  return out;
}

Result<std::vector<ContactSuggestion>> suggest_contacts(Db& db, std::string_view account, std::string_view cleaned) {
  auto st = db.cached(kSuggest);
  if (!st) return st.error();
  std::string starts = std::string(cleaned) + "%";
  std::string word = "% " + std::string(cleaned) + "%";
  (*st)->bind(1, account).bind(2, starts).bind(3, word);
  auto rows = collect_rows(**st, text_pair_row);
  (*st)->reset();
  if (!rows) return rows.error();
  std::vector<ContactSuggestion> out;
  out.reserve(rows->size());
  for (auto& [n, a] : *rows) out.push_back({std::move(n), std::move(a)});
  return out;
}

}  // namespace vrel::store
