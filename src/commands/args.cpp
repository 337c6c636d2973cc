#include "commands/args.h"

#include <limits>

#include "util/json_read.h"

namespace vrel {

std::string arg_error_text(std::string_view key, std::string_view command, std::string_view reason) {
  std::string s = "invalid args `";
  s += key;
  s += "` for command `";
  s += command;
  s += "`: ";
  s += reason;
  return s;
}

MessageArgs read_message_args(const Args& args) {
  return {args.text("account"), args.text("folder"), args.u32("uid")};
}

std::string json_type_error(const nlohmann::json& v, std::string_view expected) {
  return jsonread::type_error(v, expected);
}

void Args::fail(const char* key, const std::string& reason) const {
  throw ArgError(arg_error_text(key, command_, reason));
}

const nlohmann::json* Args::lookup(const char* key) const {
  if (bytes_)
    fail(key, "command " + command_ + " expected a value for key " + key + " but the IPC call used a bytes payload");
  if (!obj_.is_object()) return nullptr;
  auto it = obj_.find(key);
  if (it == obj_.end() || it->is_null()) return nullptr;
  return &*it;
}

const nlohmann::json& Args::value(const char* key) const {
  const auto* v = lookup(key);
  if (!v) fail(key, "command " + command_ + " missing required key " + key);
  return *v;
}

const nlohmann::json* Args::opt_value(const char* key) const { return lookup(key); }

std::string Args::text(const char* key) const {
  const auto& v = value(key);
  if (!v.is_string()) fail(key, json_type_error(v, "a string"));
  return v.get<std::string>();
}

std::optional<std::string> Args::opt_text(const char* key) const {
  const auto* v = lookup(key);
  if (!v) return std::nullopt;
  if (!v->is_string()) fail(key, json_type_error(*v, "a string"));
  return v->get<std::string>();
}

namespace {

// Integers only: a number written with a fraction or exponent is a float to the parser.
template <class T>
T read_integer(const Args& a, const char* key, const nlohmann::json& v, const char* name) {
  constexpr int64_t min = std::is_signed_v<T> ? static_cast<int64_t>(std::numeric_limits<T>::min()) : 0;
  if (auto problem = jsonread::integer_problem(v, min, std::numeric_limits<T>::max(), name)) a.fail(key, *problem);
  return v.is_number_unsigned() ? static_cast<T>(v.get<uint64_t>()) : static_cast<T>(v.get<int64_t>());
}

}  // namespace

uint32_t Args::u32(const char* key) const { return read_integer<uint32_t>(*this, key, value(key), "u32"); }
int64_t Args::i64(const char* key) const { return read_integer<int64_t>(*this, key, value(key), "i64"); }
uint64_t Args::u64(const char* key) const { return read_integer<uint64_t>(*this, key, value(key), "u64"); }

bool Args::boolean(const char* key) const {
  const auto& v = value(key);
  if (!v.is_boolean()) fail(key, json_type_error(v, "a boolean"));
  return v.get<bool>();
}

std::vector<std::string> Args::text_list(const char* key) const {
  const auto& v = value(key);
  if (!v.is_array()) fail(key, json_type_error(v, "a sequence"));
  std::vector<std::string> out;
  for (const auto& e : v) {
    if (!e.is_string()) fail(key, json_type_error(e, "a string"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

}  // namespace vrel
