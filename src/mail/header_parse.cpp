#include "mail/header_parse.h"

#include <gmime/gmime.h>

#include <charconv>

#include <nlohmann/json.hpp>

#include "mail/encoded_words.h"
#include "mail/mime_parts.h"
#include "util/text.h"

namespace vrel {

namespace {

// GMime would decode the names' encoded words with its faulty decoder. Each run of encoded
// words is handed to it as a placeholder atom instead and put back afterwards, raw in the
// address and decoded by our decoder in the name.
struct Shielded {
  std::string text;                 // the header value with placeholders
  std::string mark;                 // the placeholders' prefix, found nowhere in the value
  std::vector<std::string> runs;    // the raw runs, by placeholder number

  explicit Shielded(std::string_view raw) {
    auto ranges = encoded_word_runs(raw);
    if (ranges.empty()) {
      text = raw;
      return;
    }
    mark = "vrelord";
    while (raw.find(mark) != std::string_view::npos) mark += 'x';
    size_t from = 0;
    for (const auto& r : ranges) {
      text.append(raw.substr(from, r.begin - from));
      text += mark + std::to_string(runs.size()) + "q";
      runs.emplace_back(raw.substr(r.begin, r.end - r.begin));
      from = r.end;
    }
    text.append(raw.substr(from));
  }

  // The text with every placeholder replaced by its raw run.
  std::string restore(const char* s) const {
    std::string in(s ? s : ""), out;
    if (mark.empty()) return in;
    size_t from = 0;
    for (size_t at; (at = in.find(mark, from)) != std::string::npos;) {
      size_t digits = at + mark.size(), end = digits;
      while (end < in.size() && g_ascii_isdigit(in[end])) ++end;
      if (end == digits || end >= in.size() || in[end] != 'q') {
        out.append(in, from, digits - from);
        from = digits;
        continue;
      }
      size_t n = runs.size();
      std::from_chars(in.data() + digits, in.data() + end, n);
      out.append(in, from, at - from);
      out += n < runs.size() ? runs[n] : in.substr(at, end + 1 - at);
      from = end + 1;
    }
    out.append(in, from, std::string::npos);
    return out;
  }
};

void collect(InternetAddressList* list, const Shielded& shield, std::vector<AddressEntry>& out) {
  if (!list) return;
  int n = internet_address_list_length(list);
  for (int i = 0; i < n; ++i) {
    InternetAddress* a = internet_address_list_get_address(list, i);
    if (INTERNET_ADDRESS_IS_GROUP(a)) {
      collect(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)), shield, out);
      continue;
    }
    if (!INTERNET_ADDRESS_IS_MAILBOX(a)) continue;
    std::string name = decode_header_text(shield.restore(internet_address_get_name(a)));
    std::string addr = shield.restore(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a)));
    // A run put back into the address is raw header text, 8-bit bytes and all.
    if (!g_utf8_validate(addr.data(), static_cast<gssize>(addr.size()), nullptr)) addr = mime::to_utf8(addr, nullptr);
    std::string trimmed_addr(trim(addr));
    if (trimmed_addr.empty()) continue;
    out.push_back({std::string(trim(name)), std::move(trimmed_addr)});
  }
}

std::vector<AddressEntry> parse_addresses(const char* raw_value) {
  std::vector<AddressEntry> out;
  if (!raw_value) return out;
  Shielded shield(raw_value);
  InternetAddressList* list = internet_address_list_parse(nullptr, shield.text.c_str());
  collect(list, shield, out);
  if (list) g_object_unref(list);
  return out;
}

std::vector<std::string> parse_ids(const char* raw_value) {
  std::vector<std::string> out;
  if (!raw_value) return out;
  GMimeReferences* refs = g_mime_references_parse(nullptr, raw_value);
  if (refs) {
    int n = g_mime_references_length(refs);
    for (int i = 0; i < n; ++i) out.emplace_back(g_mime_references_get_message_id(refs, i));
    g_mime_references_free(refs);
  }
  if (out.empty()) {
    // Not in the <id> form: keep the text itself, as one entry.
    std::string t(trim(raw_value));
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

// The header section as (name, raw value) pairs, in order; stops at the first empty line.
std::vector<std::pair<std::string, std::string>> split_headers(std::string_view bytes) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t pos = 0;
  while (pos < bytes.size()) {
    size_t eol = bytes.find('\n', pos);
    std::string_view line = bytes.substr(pos, eol == std::string_view::npos ? std::string_view::npos : eol - pos);
    pos = eol == std::string_view::npos ? bytes.size() : eol + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    if ((line[0] == ' ' || line[0] == '\t') && !out.empty()) {
      out.back().second += "\r\n";
      out.back().second += line;
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    out.emplace_back(std::string(trim(line.substr(0, colon))), std::string(line.substr(colon + 1)));
  }
  return out;
}

// The raw value of the last header with this name.
const char* last_header(const std::vector<std::pair<std::string, std::string>>& headers, const char* name) {
  const char* value = nullptr;
  for (const auto& [n, v] : headers)
    if (g_ascii_strcasecmp(n.c_str(), name) == 0) value = v.c_str();
  return value;
}

std::string unfold(const char* raw) {
  char* u = g_mime_utils_header_unfold(raw);
  std::string s(u ? u : "");
  g_free(u);
  return s;
}

}  // namespace

std::vector<AddressEntry> address_list_of(std::string_view header_value) {
  mime::ensure_init();
  return parse_addresses(std::string(header_value).c_str());
}

std::vector<std::string> header_text_list(std::string_view header_value) {
  mime::ensure_init();
  return parse_ids(std::string(header_value).c_str());
}

std::string address_list_json(const std::vector<AddressEntry>& list) {
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& e : list) arr.push_back({e.name, e.addr});
  return arr.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<HeaderFields> parse_header_section(std::string_view bytes, bool want_date) {
  mime::ensure_init();
  if (bytes.empty()) return std::nullopt;
  auto headers = split_headers(bytes);
  if (headers.empty()) return std::nullopt;

  HeaderFields f;
  f.from = parse_addresses(last_header(headers, "From"));
  f.to = parse_addresses(last_header(headers, "To"));
  f.cc = parse_addresses(last_header(headers, "Cc"));
  if (const char* s = last_header(headers, "Subject")) {
    f.subject = decode_header_text(unfold(s));
  }
  if (const char* d = want_date ? last_header(headers, "Date") : nullptr) {
    std::string raw = unfold(d);
    if (GDateTime* dt = g_mime_utils_header_decode_date(raw.c_str())) {
      f.date = g_date_time_to_unix(dt);
      g_date_time_unref(dt);
    }
  }
  const char* ct = last_header(headers, "Content-Type");
  // Only a multipart type can mean attachments; skip the parser for every other type.
  if (ct && ascii_lower(ct).find("multipart") == std::string::npos) ct = nullptr;
  if (ct) {
    std::string raw = unfold(ct);
    if (GMimeContentType* t = g_mime_content_type_parse(nullptr, raw.c_str())) {
      const char* type = g_mime_content_type_get_media_type(t);
      const char* sub = g_mime_content_type_get_media_subtype(t);
      f.multipart_mixed = type && sub && g_ascii_strcasecmp(type, "multipart") == 0 && g_ascii_strcasecmp(sub, "mixed") == 0;
      g_object_unref(t);
    }
  }
  if (const char* mid = last_header(headers, "Message-ID")) {
    std::string raw = unfold(mid);
    char* id = g_mime_utils_decode_message_id(raw.c_str());
    if (id) f.message_id = id;
    g_free(id);
  }
  if (const char* irt = last_header(headers, "In-Reply-To")) f.in_reply_to = parse_ids(irt);
  return f;
}

}  // namespace vrel
