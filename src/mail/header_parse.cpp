#include "mail/header_parse.h"

#include <gmime/gmime.h>

#include <charconv>

#include <nlohmann/json.hpp>

#include "mail/encoded_words.h"
#include "mail/mime_parts.h"
#include "util/text.h"
#include "util/utf8.h"

namespace vrel {

namespace {

// GMime would decode the names' encoded words with its faulty decoder. Each run of encoded
// words is handed to it as a placeholder atom instead and put back afterwards, raw in the
// address and decoded by our decoder in the name. The placeholders' prefix is "vrelord" and a
// few letters that never follow "vrelord" in the value, so it stays short whatever the value
// holds (a prefix grown until it no longer occurs made a crafted value cost cubic time).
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
    mark = unused_mark(raw);
    text.reserve(raw.size() + ranges.size() * (mark.size() + 8));
    size_t from = 0;
    for (const auto& r : ranges) {
      text.append(raw.substr(from, r.begin - from));
      text += mark;
      text += std::to_string(runs.size());
      text += 'q';
      runs.emplace_back(raw.substr(r.begin, r.end - r.begin));
      from = r.end;
    }
    text.append(raw.substr(from));
  }

  // "vrelord" and the first letter string of the shortest length that follows no "vrelord" in
  // the value. Its letters leave out "v", so the prefix cannot begin inside the text just
  // before a placeholder and run into it.
  static std::string unused_mark(std::string_view raw) {
    static constexpr std::string_view stem = "vrelord", letters = "abcdefghijklmnopqrstu";
    auto each = [&](auto&& f) {
      for (size_t at = raw.find(stem); at != std::string_view::npos; at = raw.find(stem, at + stem.size()))
        f(raw.substr(at + stem.size()));
    };
    size_t count = 0;
    each([&](std::string_view) { ++count; });
    // More strings of this length exist than there are occurrences, so one is free; one bit
    // for each of them marks those taken.
    size_t len = 1, strings = letters.size();
    while (strings <= count) {
      ++len;
      strings *= letters.size();
    }
    std::vector<bool> taken(strings);
    each([&](std::string_view after) {
      if (after.size() < len) return;
      size_t index = 0;
      for (size_t i = 0; i < len; ++i) {
        size_t k = letters.find(after[i]);
        if (k == std::string_view::npos) return;
        index = index * letters.size() + k;
      }
      taken[index] = true;
    });
    size_t free = 0;
    while (taken[free]) ++free;
    std::string suffix(len, ' ');
    for (size_t i = len; i > 0; --i) {
      suffix[i - 1] = letters[free % letters.size()];
      free /= letters.size();
    }
    return std::string(stem) + suffix;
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

// Follows quoted strings and (nested) comments through a header value, so that a scanner
// sees its separators only outside them.
struct QuotesAndComments {
  bool quoted = false;
  int comment = 0;  // nesting depth
  // Whether the character at i belongs to a quoted string or comment (opening it included);
  // a backslash takes the character after it along, moving i past it.
  bool takes(std::string_view text, size_t& i) {
    const char c = text[i];
    if (quoted || comment > 0) {
      if (c == '\\') ++i;
      else if (quoted && c == '"') quoted = false;
      else if (!quoted && c == '(') ++comment;
      else if (!quoted && c == ')') --comment;
      return true;
    }
    if (c == '"') quoted = true;
    else if (c == '(') comment = 1;
    else return false;
    return true;
  }
};

// Calls `entry` with each entry of the list until it answers false.
template <class F>
void each_address_entry(std::string_view text, F&& entry) {
  // GMime's list parser takes time that grows with the square of the number of entries it is
  // handed (and of a run of group openings, until its stack runs out), so the list is cut into
  // its entries here and each is parsed alone. Group names are dropped here, as the members
  // are all that is kept; ':' and ',' inside an obsolete route ("<@a,@b:c@d>") stay.
  size_t begin = 0;     // where the current entry starts
  QuotesAndComments skip;
  bool route = false;   // inside "<@...>"
  bool angle = false;   // inside another "<...>": a ':' there is no group's
  size_t literal_end = 0;  // the next "]", "," or ";" after a "[", to take "[...]" whole
  bool more = true;
  auto end_entry = [&](size_t at) {
    std::string_view e = text.substr(begin, at - begin);
    if (!trim(e).empty()) more = entry(e);
    begin = at + 1;
  };
  for (size_t i = 0; i < text.size() && more; ++i) {
    const char c = text[i];
    if (route) {  // never inside a quoted string or comment: those do not open within a route
      if (c == '>') route = false;
    } else if (skip.takes(text, i)) {
      continue;
    } else if (c == '[' && literal_end != std::string_view::npos) {
      // An address literal such as "[IPv6:2001:db8::1]" holds colons of its own; one that an
      // entry's end cuts short is none. One search serves every "[" before the place it found,
      // so a run of them costs linear time.
      if (literal_end <= i) literal_end = text.find_first_of("],;", i);
      if (literal_end != std::string_view::npos && text[literal_end] == ']') i = literal_end;
    } else if (c == '<') {
      route = i + 1 < text.size() && text[i + 1] == '@';
      angle = !route;
    } else if (c == '>') {
      angle = false;
    } else if (c == ',' || c == ';') {
      angle = false;
      end_entry(i);
    } else if (c == ':' && !angle) {
      begin = i + 1;  // a group's name: its members follow
    }
  }
  if (more) end_entry(text.size());
}

// An entry longer than this is no address anyone wrote (encoded names are placeholders by now);
// GMime's time on one entry grows with the square of its length, so it is left out.
constexpr size_t kMaxAddressEntry = 4096;

std::vector<AddressEntry> parse_addresses(const char* raw_value) {
  std::vector<AddressEntry> out;
  if (!raw_value) return out;
  Shielded shield(raw_value);
  std::string entry;
  each_address_entry(shield.text, [&](std::string_view e) {
    if (e.size() > kMaxAddressEntry) return true;
    entry.assign(e);
    InternetAddressList* list = internet_address_list_parse(nullptr, entry.c_str());
    collect(list, shield, out);
    if (list) g_object_unref(list);
    if (out.size() < kMaxAddresses) return true;
    out.resize(kMaxAddresses);
    return false;
  });
  return out;
}

// GMime's reading of identifier lists takes time that grows with the square of the list, so a
// long list is handed to it in pieces of about this size, each cut after an identifier or at
// white space.
constexpr size_t kIdSlice = 4096;

std::vector<std::string_view> id_slices(std::string_view text) {
  std::vector<std::string_view> out;
  size_t begin = 0;
  QuotesAndComments skip;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (skip.takes(text, i)) {
      continue;
    } else if (i + 1 - begin >= kIdSlice && (c == '>' || c == ' ' || c == '\t' || c == '\r' || c == '\n')) {
      out.push_back(text.substr(begin, i + 1 - begin));
      begin = i + 1;
    }
  }
  if (begin < text.size()) out.push_back(text.substr(begin));
  return out;
}

std::vector<std::string> parse_ids(const char* raw_value) {
  std::vector<std::string> out;
  if (!raw_value) return out;
  std::string slice;
  for (std::string_view s : id_slices(raw_value)) {
    slice.assign(s);
    GMimeReferences* refs = g_mime_references_parse(nullptr, slice.c_str());
    if (!refs) continue;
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

std::string_view before_parameters(std::string_view value) {
  QuotesAndComments skip;
  for (size_t i = 0; i < value.size(); ++i)
    if (!skip.takes(value, i) && value[i] == ';') return value.substr(0, i);
  return value;
}

std::optional<std::string> plain_parameter(std::string_view value, size_t from, std::string_view name,
                                           NameCase name_case) {
  auto is_lwsp = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  size_t pos = from;
  while (pos < value.size()) {
    const size_t start = pos + 1;
    const size_t eq = value.find_first_of("=;", start);
    if (eq == std::string_view::npos) return std::nullopt;
    if (value[eq] == ';') {
      pos = eq;  // a parameter without "=": none to read
      continue;
    }
    const std::string_view pname = trim(value.substr(start, eq - start));
    size_t v = eq + 1;
    while (v < value.size() && is_lwsp(value[v])) ++v;
    std::string out;
    size_t next;
    if (v < value.size() && value[v] == '"') {
      size_t i = v + 1;
      for (; i < value.size() && value[i] != '"'; ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        out += value[i];
      }
      next = value.find(';', i);
    } else {
      next = value.find(';', v);
      out = std::string(trim(value.substr(v, next == std::string_view::npos ? std::string_view::npos : next - v)));
    }
    const bool same = name_case == NameCase::Exact
                          ? pname == name
                          : pname.size() == name.size() && ascii_lower(pname) == ascii_lower(name);
    if (same) return out;
    pos = next == std::string_view::npos ? value.size() : next;
  }
  return std::nullopt;
}

std::string address_list_json(const std::vector<AddressEntry>& list) {
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& e : list) arr.push_back({e.name, e.addr});
  return arr.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// The Date and Content-Type values and identifiers handed to GMime are cut to this: a real
// one is far shorter, and GMime's time on them grows faster than their length.
constexpr size_t kMaxShortValue = 16 * 1024;

std::string short_value(const char* raw) {
  std::string s = unfold(raw);
  if (s.size() > kMaxShortValue) s.resize(kMaxShortValue);
  return s;
}

}  // namespace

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
    std::string raw = short_value(d);
    if (GDateTime* dt = g_mime_utils_header_decode_date(raw.c_str())) {
      f.date = g_date_time_to_unix(dt);
      g_date_time_unref(dt);
    }
  }
  const char* ct = last_header(headers, "Content-Type");
  // Only a multipart type can mean attachments; skip the parser for every other type.
  if (ct && ascii_lower(ct).find("multipart") == std::string::npos) ct = nullptr;
  if (ct) {
    // Only the type is wanted: the parameters, however many, stay out of the parser.
    std::string raw = short_value(ct);
    if (size_t semi = raw.find(';'); semi != std::string::npos) raw.resize(semi);
    if (GMimeContentType* t = g_mime_content_type_parse(nullptr, raw.c_str())) {
      const char* type = g_mime_content_type_get_media_type(t);
      const char* sub = g_mime_content_type_get_media_subtype(t);
      f.multipart_mixed = type && sub && g_ascii_strcasecmp(type, "multipart") == 0 && g_ascii_strcasecmp(sub, "mixed") == 0;
      g_object_unref(t);
    }
  }
  if (const char* mid = last_header(headers, "Message-ID")) {
    std::string raw = short_value(mid);
    char* id = g_mime_utils_decode_message_id(raw.c_str());
    if (id) f.message_id = id;
    g_free(id);
  }
  if (const char* irt = last_header(headers, "In-Reply-To")) f.in_reply_to = parse_ids(irt);
  return f;
}

HeaderFields raw_header_fields(std::string_view bytes) noexcept {
  HeaderFields f;
  try {
    auto headers = split_headers(bytes);
    auto raw = [&](const char* name) -> std::optional<std::string> {
      const char* v = last_header(headers, name);
      if (!v) return std::nullopt;
      std::string s(v);
      std::erase_if(s, [](char c) { return c == '\r' || c == '\n'; });
      return utf8_lossy(trim(s));
    };
    f.subject = raw("Subject");
    if (auto from = raw("From")) {
      // The sender's address as written between angle brackets, else the whole value.
      std::string_view v = *from;
      size_t lt = v.rfind('<'), gt = v.rfind('>');
      if (lt != std::string_view::npos && gt != std::string_view::npos && gt > lt) v = v.substr(lt + 1, gt - lt - 1);
      if (!trim(v).empty()) f.from.push_back({"", std::string(trim(v))});
    }
    if (auto id = raw("Message-ID")) {
      std::string_view v = *id;
      while (!v.empty() && (v.front() == '<' || v.front() == '>')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == '<' || v.back() == '>')) v.remove_suffix(1);
      f.message_id = std::string(v);
    }
  } catch (const std::exception&) {
    // What was read so far is kept.
  }
  return f;
}

std::optional<std::string_view> next_header_field(std::string_view section, size_t& pos) {
  if (pos >= section.size()) return std::nullopt;
  const size_t begin = pos;
  auto past_line = [&] {
    size_t eol = section.find('\n', pos);
    pos = eol == std::string_view::npos ? section.size() : eol + 1;
  };
  past_line();
  // The blank line ends the section even when the body's first line is indented.
  std::string_view first = section.substr(begin, pos - begin);
  if (first == "\n" || first == "\r\n") return std::nullopt;
  while (pos < section.size() && (section[pos] == ' ' || section[pos] == '\t')) past_line();
  return section.substr(begin, pos - begin);
}

}  // namespace vrel
