/*
 * Turns the feed's JSON text into a Manifest whose version and date are already known to be well
 * formed. Parsing stops at the first fault and returns its message, so a caller gets either a
 * complete result or none. The download address and signature come from the platform's own entry
 * when the document has a platforms object, and from the top level otherwise; both layouts share
 * one reader. Nothing here touches the network or checks a signature.
 */
#include "updater/manifest.h"

#include <nlohmann/json.hpp>

#include "updater/semver.h"

namespace vrel::updater {

namespace {

bool digits(std::string_view s, size_t at, size_t n, int& out) {
  if (at + n > s.size()) return false;
  out = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

// A text field that may be absent or null; any other type is a fault.
bool optional_text(const nlohmann::json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

bool entry_from(const nlohmann::json& obj, Manifest& m) {
  auto url = obj.find("url");
  auto sig = obj.find("signature");
  if (url == obj.end() || sig == obj.end() || !url->is_string() || !sig->is_string()) return false;
  m.url = url->get<std::string>();
  m.signature = sig->get<std::string>();
  return true;
}

}  // namespace

bool is_rfc3339(std::string_view s) {
  int y, mo, d, h, mi, se;
  // Twenty characters are the shortest form, the nineteen of date and time plus a zone letter, so
  // the fixed positions below all exist once the size test passes.
  if (!digits(s, 0, 4, y) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, mo) || s[7] != '-' ||
      !digits(s, 8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(s, 11, 2, h) || s[13] != ':' ||
      !digits(s, 14, 2, mi) || s[16] != ':' || !digits(s, 17, 2, se))
    return false;
  static const int kDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || d < 1 || d > kDays[mo - 1] || h > 23 || mi > 59 || se > 60) return false;
  // The table admits 29 February in each year; this narrows it to leap years. 2000 passes through
  // the 400 rule, 2100 is refused.
  if (mo == 2 && d == 29 && !((y % 4 == 0 && y % 100 != 0) || y % 400 == 0)) return false;
  size_t i = 19;
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return false;
  }
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) return i + 1 == s.size();
  int oh, om;
  // An offset such as +01:00 must be exactly the last six characters; testing the length first
  // keeps the index reads in range.
  return i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && digits(s, i + 1, 2, oh) && s[i + 3] == ':' &&
         digits(s, i + 4, 2, om) && oh <= 23 && om <= 59;
}

Outcome<Manifest> parse_manifest(std::string_view json_text) {
  auto doc = nlohmann::json::parse(json_text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return fail("manifestet är inte ett JSON-objekt");
  Manifest m;
  auto v = doc.find("version");
  if (v == doc.end()) v = doc.find("name");
  if (v == doc.end() || !v->is_string()) return fail("manifestet saknar version");
  m.version = v->get<std::string>();
  // Updater::check dereferences its own parse of this string without a test, which relies on this
  // refusal.
  if (!parse_version(m.version)) return fail("manifestets version går inte att läsa (" + m.version + ")");
  if (!optional_text(doc, "notes", m.notes)) return fail("manifestets notes är inte text");
  auto date = doc.find("pub_date");
  if (date != doc.end() && !date->is_null()) {
    if (!date->is_string() || !is_rfc3339(date->get<std::string>())) return fail("manifestets pub_date går inte att läsa");
    m.pub_date = date->get<std::string>();
  }

  auto platforms = doc.find("platforms");
  if (platforms != doc.end() && !platforms->is_null()) {
    if (!platforms->is_object()) return fail("manifestets platforms är inte ett objekt");
    auto entry = platforms->find(kPlatform);
    if (entry == platforms->end()) return fail(std::string("manifestet har ingen version för ") + kPlatform);
    if (!entry->is_object() || !entry_from(*entry, m))
      return fail(std::string("manifestets post för ") + kPlatform + " saknar url eller signatur");
  } else if (!entry_from(doc, m)) {
    return fail("manifestet saknar url eller signatur");
  }
  return m;
}

}  // namespace vrel::updater
