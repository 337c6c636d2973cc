/*
 * Converts the message being written between JSON and the Compose struct, in both directions. The
 * readers share read_ref and read_compose, which throw ReadError at the first problem; the public
 * functions catch it and return its message instead. The writers append to a caller's string piece
 * by piece, and write_compose_record joins the pieces into one record. Key names and their order
 * stand in both halves, so a field added to one must be added to the other.
 */
#include "mail/compose.h"

#include <limits>

#include "util/json_read.h"

namespace vrel {

namespace {

using nlohmann::json;
using jsonread::ReadError;

constexpr uint64_t U32_MAX = std::numeric_limits<uint32_t>::max();
constexpr uint64_t U64_MAX = std::numeric_limits<uint64_t>::max();

// Null gives none, while an object or a two-element array gives a reference; anything else throws.
// Keys other than the two are ignored.
std::optional<MsgRef> read_ref(const json& v) {
  if (v.is_null()) return std::nullopt;
  MsgRef r;
  if (v.is_object()) {
    const json* folder = nullptr;
    const json* uid = nullptr;
    for (auto it = v.begin(); it != v.end(); ++it) {
      if (it.key() == "folder") folder = &it.value();
      else if (it.key() == "uid") uid = &it.value();
    }
    // Both keys are checked before either value is read, so a missing key is reported ahead of a
    // bad value, and a missing folder ahead of a missing uid.
    if (!folder) throw ReadError{"missing field `folder`"};
    if (!uid) throw ReadError{"missing field `uid`"};
    r.folder = jsonread::text(*folder);
    // The limit handed to the reader is what the narrowing cast relies on.
    r.uid = static_cast<uint32_t>(jsonread::unsigned_integer(*uid, U32_MAX, "u32"));
    return r;
  }
  if (v.is_array()) {
    if (v.size() != 2)
      throw ReadError{"invalid length " + std::to_string(v.size()) + ", expected struct MsgRef with 2 elements"};
    r.folder = jsonread::text(v[0]);
    r.uid = static_cast<uint32_t>(jsonread::unsigned_integer(v[1], U32_MAX, "u32"));
    return r;
  }
  throw ReadError{jsonread::type_error(v, "struct MsgRef")};
}

std::vector<std::string> read_texts(const json& v) {
  if (!v.is_array()) throw ReadError{jsonread::type_error(v, "a sequence")};
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& e : v) out.push_back(jsonread::text(e));
  return out;
}

std::vector<uint64_t> read_indexes(const json& v) {
  if (!v.is_array()) throw ReadError{jsonread::type_error(v, "a sequence")};
  std::vector<uint64_t> out;
  out.reserve(v.size());
  for (const auto& e : v) out.push_back(jsonread::unsigned_integer(e, U64_MAX, "u64"));
  return out;
}

// Field number i (declaration order) from its JSON value.
void read_field(Compose& c, size_t i, const json& v) {
  // The case numbers are positions in FIELDS and in the array form, so the three must change
  // together.
  switch (i) {
    case 0: c.account = jsonread::text(v); break;
    case 1: c.to = jsonread::text(v); break;
    case 2: c.cc = jsonread::text(v); break;
    case 3: c.subject = jsonread::text(v); break;
    case 4: c.body = jsonread::text(v); break;
    case 5:
      if (v.is_null()) c.body_html.reset();
      else c.body_html = jsonread::text(v);
      break;
    case 6: c.attachments = read_texts(v); break;
    case 7: c.reply_to = read_ref(v); break;
    case 8: c.forward_of = read_ref(v); break;
    case 9: c.forward_attachments = read_indexes(v); break;
    case 10:
      if (v.is_null()) c.draft_uid.reset();
      else c.draft_uid = static_cast<uint32_t>(jsonread::unsigned_integer(v, U32_MAX, "u32"));
      break;
  }
}

// A key's index here selects the case in read_field: "reply_to" stands at 7 and is read by case 7.
constexpr const char* FIELDS[] = {"account",     "to",       "cc",         "subject",
                                  "body",        "body_html", "attachments", "reply_to",
                                  "forward_of",  "forward_attachments", "draft_uid"};
constexpr size_t FIELD_COUNT = sizeof(FIELDS) / sizeof(FIELDS[0]);

// Fields that are absent keep the struct's defaults, and unknown keys are skipped, so an empty
// object gives an empty Compose.
Compose read_compose(const json& v) {
  Compose c;
  if (v.is_object()) {
    for (auto it = v.begin(); it != v.end(); ++it) {
      for (size_t i = 0; i < FIELD_COUNT; ++i) {
        if (it.key() == FIELDS[i]) {
          read_field(c, i, it.value());
          break;
        }
      }
    }
    return c;
  }
  // The array form goes by position and may be short: two elements set account and to, and the
  // rest stay at their defaults. The 11 in the message is written out and must follow FIELD_COUNT.
  if (v.is_array()) {
    if (v.size() > FIELD_COUNT)
      throw ReadError{"invalid length " + std::to_string(v.size()) + ", expected struct Compose with 11 elements"};
    for (size_t i = 0; i < v.size(); ++i) read_field(c, i, v[i]);
    return c;
  }
  throw ReadError{jsonread::type_error(v, "struct Compose")};
}

void append_string(std::string& out, const std::string& s) {
  out += json(s).dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

ReadResult<Compose> compose_from_value(const nlohmann::json& v) {
  try {
    return read_compose(v);
  } catch (const ReadError& e) {
    return e.message;
  }
}

ReadResult<Compose> read_compose_record(std::string_view text) {
  try {
    return read_compose(jsonread::parse_strict(text));
  } catch (const ReadError& e) {
    return e.message;
  }
}

ReadResult<std::optional<MsgRef>> message_ref_from_value(const nlohmann::json& v) {
  try {
    return read_ref(v);
  } catch (const ReadError& e) {
    return e.message;
  }
}

ReadResult<std::optional<MsgRef>> message_ref_from_text(std::string_view text) {
  try {
    return read_ref(jsonread::parse_strict(text));
  } catch (const ReadError& e) {
    return e.message;
  }
}

// The key goes out unescaped, so it must need no escaping. Like the other field writers, this adds
// no comma; the caller puts them between fields.
void write_optional_message_ref(const char* key, const std::optional<MsgRef>& r, std::string& out) {
  out += '"';
  out += key;
  out += "\":";
  if (!r) {
    out += "null";
    return;
  }
  out += "{\"folder\":";
  append_string(out, r->folder);
  out += ",\"uid\":";
  out += std::to_string(r->uid);
  out += '}';
}

// Indexes 0 and 2 give "forward_attachments":[0,2], and an empty list gives [].
void write_forward_attachments(const std::vector<uint64_t>& indexes, std::string& out) {
  out += "\"forward_attachments\":[";
  for (size_t i = 0; i < indexes.size(); ++i) {
    if (i) out += ',';
    out += std::to_string(indexes[i]);
  }
  out += ']';
}

void write_draft_uid(const std::optional<uint32_t>& uid, std::string& out) {
  out += "\"draft_uid\":";
  out += uid ? std::to_string(*uid) : "null";
}

void write_compose_record(const Compose& c, std::string& out) {
  // Each text field ends with its own comma, which works because another field always follows.
  auto text_field = [&](const char* key, const std::string& v) {
    out += '"';
    out += key;
    out += "\":";
    append_string(out, v);
    out += ',';
  };
  out += '{';
  text_field("account", c.account);
  text_field("to", c.to);
  text_field("cc", c.cc);
  text_field("subject", c.subject);
  text_field("body", c.body);
  // Written apart from the other texts because none must become null, which read_field turns back
  // into none; an empty string stays an empty string.
  out += "\"body_html\":";
  if (c.body_html) append_string(out, *c.body_html);
  else out += "null";
  out += ",\"attachments\":[";
  for (size_t i = 0; i < c.attachments.size(); ++i) {
    if (i) out += ',';
    append_string(out, c.attachments[i]);
  }
  out += "],";
  write_optional_message_ref("reply_to", c.reply_to, out);
  out += ',';
  write_optional_message_ref("forward_of", c.forward_of, out);
  out += ',';
  write_forward_attachments(c.forward_attachments, out);
  out += ',';
  write_draft_uid(c.draft_uid, out);
  out += '}';
}

std::string compose_json_text(const Compose& c) {
  std::string out;
  write_compose_record(c, out);
  return out;
}

nlohmann::ordered_json compose_to_json(const Compose& c) {
  // Parsing the written text keeps a single definition of the record, and ordered_json keeps the
  // keys in the order written, where plain json would sort them.
  return nlohmann::ordered_json::parse(compose_json_text(c));
}

}  // namespace vrel
