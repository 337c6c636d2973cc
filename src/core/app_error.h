#pragma once
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace vrel {

enum class ErrorKind { Offline, Auth, Input, Other, Unsupported };

std::string_view kind_word(ErrorKind kind);

// The error record of every command and mail operation: a Swedish sentence for the user
// and a kind that tells the page (and our own retry logic) what sort of failure it was.
struct AppError {
  std::string message;
  ErrorKind kind = ErrorKind::Other;

  static AppError offline(std::string m) { return {std::move(m), ErrorKind::Offline}; }
  static AppError auth(std::string m) { return {std::move(m), ErrorKind::Auth}; }
  static AppError input(std::string m) { return {std::move(m), ErrorKind::Input}; }
  static AppError other(std::string m) { return {std::move(m), ErrorKind::Other}; }
  static AppError unsupported(std::string m) { return {std::move(m), ErrorKind::Unsupported}; }

  bool operator==(const AppError&) const = default;
};

inline constexpr std::string_view OFFLINE_MESSAGE =
    "Det går inte att nå e-postservern just nu. Kontrollera att datorn är ansluten till internet.";
inline constexpr std::string_view INTERNAL_ERROR_MESSAGE = "Ett internt fel uppstod.";

// {"kind": ..., "message": ...}, in that order.
nlohmann::ordered_json write_app_error(const AppError& e);

AppError build_error_record(std::string_view cause);
AppError storage_error(std::string_view cause);
AppError file_error(std::string_view cause);
AppError offline_error();

// A failure below the error record: what it says to a reader, and the detailed form for a
// developer. The network layer puts the I/O kind words of is_network_error into `diagnostic`.
struct Failure {
  std::string message;
  std::string diagnostic;
};

// True when the text names an I/O failure kind of the network (case-sensitive substrings).
bool is_network_error(std::string_view text);

AppError user_error_from_tls(std::string_view host, const Failure& failure);

}  // namespace vrel
