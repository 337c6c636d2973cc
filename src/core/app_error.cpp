#include "core/app_error.h"

#include <array>

namespace vrel {

std::string_view kind_word(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::Offline: return "offline";
    case ErrorKind::Auth: return "auth";
    case ErrorKind::Input: return "input";
    case ErrorKind::Other: return "other";
    case ErrorKind::Unsupported: return "unsupported";
  }
  return "other";
}

nlohmann::ordered_json write_app_error(const AppError& e) {
  nlohmann::ordered_json j;
  j["kind"] = kind_word(e.kind);
  j["message"] = e.message;
  return j;
}

namespace {
std::string with_cause(std::string_view before, std::string_view cause) {
  std::string s(before);
  s += " (";
  s += cause;
  s += ").";
  return s;
}
}  // namespace

AppError build_error_record(std::string_view cause) {
  return AppError::other(with_cause("Vrelet kunde inte skapas", cause));
}

AppError storage_error(std::string_view cause) {
  return AppError::other(with_cause("Internt fel i den lokala lagringen", cause));
}

AppError file_error(std::string_view cause) {
  return AppError::other(with_cause("Det gick inte att läsa eller skriva en fil", cause));
}

AppError offline_error() { return AppError::offline(std::string(OFFLINE_MESSAGE)); }

bool is_network_error(std::string_view text) {
  static constexpr std::array<std::string_view, 11> kinds = {
      "ConnectionReset", "ConnectionAborted", "ConnectionRefused", "TimedOut",
      "UnexpectedEof",   "BrokenPipe",        "NotConnected",      "WouldBlock",
      "NetworkUnreachable", "HostUnreachable", "NetworkDown"};
  for (auto k : kinds)
    if (text.find(k) != std::string_view::npos) return true;
  return false;
}

AppError user_error_from_tls(std::string_view host, const Failure& failure) {
  if (is_network_error(failure.diagnostic) || is_network_error(failure.message)) return offline_error();
  std::string m = "Vrel kunde inte upprätta en säker anslutning till e-postservern ";
  m += host;
  m += ", så Vrel avbröt för att skydda dina uppgifter. Visa gärna det här för den som hjälper dig med datorn. (Teknisk orsak: ";
  m += failure.message;
  m += ")";
  return AppError::other(std::move(m));
}

}  // namespace vrel
