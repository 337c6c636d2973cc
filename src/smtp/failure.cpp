#include "smtp/failure.h"

namespace vrel::smtp {

SmtpFailure SmtpFailure::reply(int code, std::string server_text) {
  SmtpFailure f;
  f.kind = code >= 500 ? SmtpFailureKind::PermanentReply : SmtpFailureKind::TransientReply;
  f.code = code;
  f.text = std::move(server_text);
  return f;
}

SmtpFailure SmtpFailure::bad_reply(std::string what) {
  SmtpFailure f;
  f.kind = SmtpFailureKind::BadReply;
  f.text = std::move(what);
  return f;
}

SmtpFailure SmtpFailure::refused(std::string what) {
  SmtpFailure f;
  f.kind = SmtpFailureKind::ClientRefused;
  f.text = std::move(what);
  return f;
}

SmtpFailure SmtpFailure::no_mechanism(std::string offered) {
  SmtpFailure f;
  f.kind = SmtpFailureKind::NoMechanism;
  f.text = std::move(offered);
  return f;
}

SmtpFailure SmtpFailure::from_net(const net::NetError& e) {
  SmtpFailure f;
  switch (e.kind) {
    case net::NetErrorKind::Resolve:
    case net::NetErrorKind::Connect:
      f.kind = SmtpFailureKind::Connect;
      break;
    case net::NetErrorKind::TlsSetup:
    case net::NetErrorKind::TlsHandshake:
    case net::NetErrorKind::Tls:
      f.kind = SmtpFailureKind::Tls;
      break;
    case net::NetErrorKind::Protocol:
      // The only local limit on this connection is the line length of a reply.
      f.kind = SmtpFailureKind::BadReply;
      break;
    default:
      f.kind = SmtpFailureKind::Io;
  }
  f.text = e.message;
  f.cause = e;
  return f;
}

bool SmtpFailure::tls_handshake() const { return cause && cause->kind == net::NetErrorKind::TlsHandshake; }

std::string SmtpFailure::display() const {
  switch (kind) {
    case SmtpFailureKind::TransientReply:
      return "transient error (" + std::to_string(code) + "): " + text;
    case SmtpFailureKind::PermanentReply:
      return "permanent error (" + std::to_string(code) + "): " + text;
    case SmtpFailureKind::BadReply:
      return "could not understand the server's reply: " + text;
    case SmtpFailureKind::ClientRefused:
      return "client error: " + text;
    case SmtpFailureKind::NoMechanism:
      return "client error: the server offers no authentication mechanism the client supports (offered: " +
             (text.empty() ? std::string("none") : text) + ")";
    case SmtpFailureKind::Connect:
      return "connection error: " + text;
    case SmtpFailureKind::Io:
      return "network error: " + text;
    case SmtpFailureKind::Tls:
      return "tls error: " + text;
  }
  return text;
}

std::string SmtpFailure::description() const {
  std::string s = display();
  if (cause && !cause->diagnostic.empty()) s += "; caused by: " + cause->diagnostic;
  return s;
}

std::string no_login_method_message(std::string_view host, std::string_view offered) {
  std::string m = "Servern ”";
  m += host;
  m += "” för utgående e-post erbjuder inget inloggningssätt som Vrel kan använda, så Vrel kan inte skicka vrel "
       "genom den. Kontrollera inställningarna för utgående e-post, eller visa det här för den som hjälper dig med "
       "datorn. (Teknisk orsak: servern erbjuder ";
  m += offered.empty() ? std::string_view("ingen inloggning") : offered;
  m += ", Vrel kan PLAIN och LOGIN)";
  return m;
}

namespace {

// What a server said goes into a sentence shown to the user: printable ASCII only, and short.
std::string shown_cause(std::string_view text) {
  constexpr size_t kMaxShown = 300;
  std::string out;
  for (unsigned char c : text) {
    if (out.size() >= kMaxShown) {
      out += "...";
      break;
    }
    out += c >= 0x20 && c < 0x7f ? static_cast<char>(c) : '?';
  }
  return out;
}

}  // namespace

std::string unreadable_reply_message(std::string_view host, uint16_t port, std::string_view cause) {
  std::string m = "Servern ”";
  m += host;
  m += "” svarar inte som en server för utgående e-post på port ";
  m += std::to_string(port);
  m += ", så Vrel kan inte skicka vrel genom den. Kontrollera inställningarna för utgående e-post, eller visa det "
       "här för den som hjälper dig med datorn. (Teknisk orsak: ";
  m += shown_cause(cause);
  m += ")";
  return m;
}

AppError smtp_error_record(std::string_view host, uint16_t port, const SmtpFailure& f) {
  if (f.kind == SmtpFailureKind::Tls) {
    if (f.tls_handshake()) return user_error_from_tls(host, *f.cause);
    if (is_network_error(f.description()) || is_network_error(f.display())) return offline_error();
    std::string m = "Vrel kunde inte upprätta en säker anslutning till e-postservern ";
    m += host;
    m += ", så Vrel avbröt för att skydda dina uppgifter. Visa gärna det här för den som hjälper dig med datorn. "
         "(Teknisk orsak: ";
    m += f.display();
    m += ")";
    return AppError::other(std::move(m));
  }
  if (f.is_reply() && (f.code == 530 || f.code == 534 || f.code == 535))
    return AppError::auth(std::string(SMTP_AUTH_MESSAGE));
  if (f.kind == SmtpFailureKind::NoMechanism) return AppError::other(no_login_method_message(host, f.text));
  if (f.kind == SmtpFailureKind::BadReply) return AppError::other(unreadable_reply_message(host, port, f.display()));
  if (f.kind == SmtpFailureKind::PermanentReply)
    return AppError::other("Vrelet kunde inte skickas. Servern svarade: " + f.display());
  return offline_error();
}

}  // namespace vrel::smtp
