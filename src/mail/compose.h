#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/expected.h"

namespace vrel {

// A stored message of the compose record's account: its folder key and UID.
struct MsgRef {
  std::string folder;
  uint32_t uid = 0;
  bool operator==(const MsgRef&) const = default;
};

// The message being written, as the page hands it over and as the outbox keeps it.
struct Compose {
  std::string account;
  std::string to;
  std::string cc;
  std::string subject;
  std::string body;
  std::optional<std::string> body_html;
  std::vector<std::string> attachments;
  std::optional<MsgRef> reply_to;
  std::optional<MsgRef> forward_of;
  std::vector<uint64_t> forward_attachments;
  std::optional<uint32_t> draft_uid;
  bool operator==(const Compose&) const = default;
};

// A record reader's answer: the record, or the reader's message.
template <class T>
using ReadResult = Expected<T, std::string>;

// Reads a Compose from an already parsed JSON value (object or array form). Used for the
// command argument "compose": the arguments are parsed before the command runs, so a key
// given twice has already become its last value.
ReadResult<Compose> compose_from_value(const nlohmann::json& v);

// Reads a stored Compose (the outbox's compose_json) from JSON text: the whole text must be
// the record, only white space may follow, and a key given twice fails the read.
ReadResult<Compose> read_compose_record(std::string_view text);

// One optional MsgRef: null gives none.
ReadResult<std::optional<MsgRef>> message_ref_from_value(const nlohmann::json& v);
ReadResult<std::optional<MsgRef>> message_ref_from_text(std::string_view text);

// Appends the compact JSON form with all eleven keys in declaration order.
void write_compose_record(const Compose& c, std::string& out);
void write_optional_message_ref(const char* key, const std::optional<MsgRef>& r, std::string& out);
void write_forward_attachments(const std::vector<uint64_t>& indexes, std::string& out);
void write_draft_uid(const std::optional<uint32_t>& uid, std::string& out);

std::string compose_json_text(const Compose& c);
// The same record as a JSON value, for answers that embed it.
nlohmann::ordered_json compose_to_json(const Compose& c);

}  // namespace vrel
