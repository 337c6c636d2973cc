#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vrel {

// An argument that cannot be read. `what()` is the shell's whole argument-error text:
// "invalid args `{key}` for command `{cmd}`: {reason}".
class ArgError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string arg_error_text(std::string_view key, std::string_view command, std::string_view reason);

// Reads the page's named arguments by key and type. Each reader throws ArgError.
class Args {
 public:
  Args(std::string command, const nlohmann::json& obj, bool bytes_payload)
      : command_(std::move(command)), obj_(obj), bytes_(bytes_payload) {}

  std::string text(const char* key) const;
  std::optional<std::string> opt_text(const char* key) const;
  uint32_t u32(const char* key) const;
  int64_t i64(const char* key) const;
  uint64_t u64(const char* key) const;
  bool boolean(const char* key) const;
  std::vector<std::string> text_list(const char* key) const;
  // The raw value of a required key, for records with readers of their own.
  const nlohmann::json& value(const char* key) const;
  const nlohmann::json* opt_value(const char* key) const;  // nullptr for absent or null

  [[noreturn]] void fail(const char* key, const std::string& reason) const;

 private:
  const nlohmann::json* lookup(const char* key) const;
  std::string command_;
  const nlohmann::json& obj_;
  bool bytes_;
};

// The arguments that name one stored message, read in this order so that the first bad one is
// the one reported.
struct MessageArgs {
  std::string account, folder;
  uint32_t uid;
};
MessageArgs read_message_args(const Args& args);

// The JSON reader's type error for a value, e.g. "invalid type: string \"5\", expected u32".
std::string json_type_error(const nlohmann::json& v, std::string_view expected);

}  // namespace vrel
