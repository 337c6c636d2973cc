#include "imap/failure.h"

namespace vrel::imap {

namespace {
ImapFailure make(FailureKind k, std::string d, Failure cause = {}) { return {k, std::move(d), std::move(cause)}; }

// A failure of the layer below, told in its own words: the text is copied before the cause moves.
ImapFailure caused_by(FailureKind k, Failure cause) {
  std::string d = cause.message;
  return make(k, std::move(d), std::move(cause));
}

std::string with_text(std::string_view head, std::string_view text) {
  std::string s(head);
  s += text.empty() ? std::string_view("no explanation given") : text;
  return s;
}
}  // namespace

ImapFailure ImapFailure::io(Failure f) { return caused_by(FailureKind::Io, std::move(f)); }
ImapFailure ImapFailure::tls(Failure f) { return caused_by(FailureKind::Tls, std::move(f)); }
ImapFailure ImapFailure::tls_handshake(Failure f) { return caused_by(FailureKind::TlsHandshake, std::move(f)); }
ImapFailure ImapFailure::tls_setup(Failure f) { return caused_by(FailureKind::TlsSetup, std::move(f)); }
ImapFailure ImapFailure::connection_lost() { return make(FailureKind::ConnectionLost, "Connection Lost"); }
ImapFailure ImapFailure::no(std::string_view t) { return make(FailureKind::No, with_text("No Response: ", t)); }
ImapFailure ImapFailure::bad(std::string_view t) { return make(FailureKind::Bad, with_text("Bad Response: ", t)); }
ImapFailure ImapFailure::parse() { return make(FailureKind::Parse, "Unable to parse status response"); }
ImapFailure ImapFailure::unexpected() {
  return make(FailureKind::Unexpected, "Encountered unexpected parse response");
}
ImapFailure ImapFailure::utf8() { return make(FailureKind::Utf8, "Unable to parse data as UTF-8 text"); }
ImapFailure ImapFailure::invalid_char(char c) {
  return make(FailureKind::InvalidInput, std::string("Invalid character in input: ") + c);
}
ImapFailure ImapFailure::append() { return make(FailureKind::Append, "Could not append mail to mailbox"); }
ImapFailure ImapFailure::too_large() { return make(FailureKind::TooLarge, "servern tänkte skicka mer data än Vrel tar emot"); }
ImapFailure ImapFailure::too_much() {
  return make(FailureKind::TooMuch, "servern skickade mer data än Vrel tar emot för ett kommando");
}

bool ImapFailure::breaks_connection() const {
  switch (kind) {
    case FailureKind::Io:
    case FailureKind::TlsSetup:
    case FailureKind::TlsHandshake:
    case FailureKind::Tls:
    case FailureKind::ConnectionLost:
    case FailureKind::Parse:
    case FailureKind::Unexpected:
    case FailureKind::TooMuch:
    case FailureKind::TooLarge:
      return true;
    default:
      return false;
  }
}

AppError imap_error_record(const ImapFailure& f) {
  switch (f.kind) {
    case FailureKind::Io:
    case FailureKind::TlsHandshake:
    case FailureKind::Tls:
    case FailureKind::ConnectionLost:
    case FailureKind::TooLarge:
      return offline_error();
    default:
      return AppError::other("E-postservern svarade med ett fel (" + f.description + ").");
  }
}

AppError imap_tls_error(std::string_view host, const ImapFailure& f) {
  if (f.kind == FailureKind::TlsSetup) return AppError::other("TLS-fel: " + f.cause.message);
  if (f.kind == FailureKind::Tls || f.kind == FailureKind::TlsHandshake) return user_error_from_tls(host, f.cause);
  return offline_error();
}

AppError login_error(const ImapFailure& f) {
  if (f.kind == FailureKind::No || f.kind == FailureKind::Bad)
    return AppError::auth("Inloggningen misslyckades. E-postadressen eller lösenordet stämmer inte.");
  return imap_error_record(f);
}

}  // namespace vrel::imap
