#include "smtp/client.h"

#include <openssl/evp.h>

#include "smtp/data.h"
#include "util/fault_point.h"

namespace vrel::smtp {

namespace {

constexpr size_t kMaxReplyLine = 4096;
constexpr size_t kQuotedLine = 80;  // of an unreadable reply line, in its failure

std::string base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// A reply with a code other than the wanted one: a 4xx or 5xx is the server's refusal, any
// other is out of step with the command.
SmtpFailure not_wanted(const SmtpReply& r) {
  if (r.transient() || r.permanent()) return SmtpFailure::reply(r.code, r.text());
  return SmtpFailure::bad_reply("unexpected reply " + std::to_string(r.code) + " " + r.text());
}

bool has_8bit(std::string_view s) {
  for (unsigned char c : s)
    if (c >= 0x80) return true;
  return false;
}

}  // namespace

bool safe_in_command(std::string_view s) { return s.find_first_of("\r\n") == std::string_view::npos; }

SmtpResult<SmtpReply> SmtpConnection::read_reply() {
  ReplyParser parser;
  for (;;) {
    auto line = stream_.read_line(kMaxReplyLine);
    if (!line) {
      if (line.error().kind == net::NetErrorKind::Protocol)
        return SmtpFailure::bad_reply("a line of the reply is longer than " + std::to_string(kMaxReplyLine) + " bytes");
      return SmtpFailure::from_net(line.error());
    }
    switch (parser.feed(*line)) {
      case ReplyParser::Step::Done:
        return parser.take();
      case ReplyParser::Step::Error:
        // The start of the line tells the person who helps what answers there (often IMAP).
        return SmtpFailure::bad_reply(parser.error() + ": \"" + line->substr(0, kQuotedLine) + "\"");
      case ReplyParser::Step::NeedMore:
        break;
    }
  }
}

SmtpStatus SmtpConnection::write_line(std::string_view line, bool secret) {
  if (!safe_in_command(line)) return SmtpFailure::refused("a line break inside a command was refused");
  if (trace_) trace_(secret ? std::string_view("AUTH ****") : line);
  std::string out(line);
  out += "\r\n";
  if (auto w = stream_.write_all(out); !w) return SmtpFailure::from_net(w.error());
  return {};
}

SmtpResult<SmtpReply> SmtpConnection::command(std::string_view line) {
  if (auto w = write_line(line); !w) return std::move(w).error();
  return read_reply();
}

SmtpResult<SmtpReply> SmtpConnection::expect(std::string_view line, int wanted, bool secret) {
  if (auto w = write_line(line, secret); !w) return std::move(w).error();
  auto r = read_reply();
  if (!r) return r;
  if (r->code != wanted) return not_wanted(*r);
  return r;
}

SmtpStatus SmtpConnection::ehlo(const std::string& name) {
  auto r = expect("EHLO " + name, 250);
  if (!r) return std::move(r).error();
  extensions_.clear();
  for (size_t i = 1; i < r->lines.size(); ++i) {
    std::string_view l = r->lines[i];
    size_t sp = l.find_first_of(" =");
    std::string key = upper(l.substr(0, sp));
    std::string params = sp == std::string_view::npos ? "" : std::string(l.substr(sp + 1));
    // Old servers say "AUTH=LOGIN" besides "AUTH PLAIN LOGIN"; keep both lists.
    auto& slot = extensions_[key];
    if (!slot.empty() && !params.empty()) slot += ' ';
    slot += params;
  }
  return {};
}

SmtpStatus SmtpConnection::starttls(const SmtpSettings& s) {
  if (!extensions_.count("STARTTLS")) return SmtpFailure::refused("the server does not offer STARTTLS");
  auto r = expect("STARTTLS", 220);
  if (!r) return std::move(r).error();
  // start_tls drops every byte received before the handshake: none of it was protected.
  if (auto t = stream_.start_tls(s.host, s.tls); !t) return SmtpFailure::from_net(t.error());
  return ehlo(s.hello_name);
}

SmtpStatus SmtpConnection::authenticate(const SmtpSettings& s) {
  auto it = extensions_.find("AUTH");
  std::vector<std::string> offered;
  if (it != extensions_.end()) {
    std::string_view p = it->second;
    while (!p.empty()) {
      size_t sp = p.find(' ');
      if (sp != 0) offered.push_back(upper(p.substr(0, sp)));
      if (sp == std::string_view::npos) break;
      p.remove_prefix(sp + 1);
    }
  }
  auto announced = [&](std::string_view m) {
    for (const auto& o : offered)
      if (o == m) return true;
    return false;
  };
  for (AuthMechanism m : s.mechanisms) {
    if (m == AuthMechanism::Plain && announced("PLAIN")) {
      std::string token;
      token += '\0';
      token += s.user;
      token += '\0';
      token += s.password;
      auto r = [&]() -> SmtpResult<SmtpReply> {
        if (auto w = write_line("AUTH PLAIN " + base64(token), true); !w) return std::move(w).error();
        return read_reply();
      }();
      if (!r) return std::move(r).error();
      if (r->code == 334) {  // a server that wants the response after an empty challenge
        if (auto w = write_line(base64(token), true); !w) return std::move(w).error();
        r = read_reply();
        if (!r) return std::move(r).error();
      }
      if (r->code != 235) return not_wanted(*r);
      return {};
    }
    if (m == AuthMechanism::Login && announced("LOGIN")) {
      if (auto r = expect("AUTH LOGIN", 334); !r) return std::move(r).error();
      if (auto r = expect(base64(s.user), 334, true); !r) return std::move(r).error();
      if (auto r = expect(base64(s.password), 235, true); !r) return std::move(r).error();
      return {};
    }
  }
  // What the server offers, as it said it, for the person who helps: printable ASCII only and
  // bounded, since it ends up in a message shown to the user.
  std::string listed;
  for (const auto& o : offered) {
    if (listed.size() + o.size() > 200) break;
    bool printable = !o.empty();
    for (unsigned char c : o)
      if (c <= 0x20 || c >= 0x7f) printable = false;
    if (!printable) continue;
    if (!listed.empty()) listed += ' ';
    listed += o;
  }
  return SmtpFailure::no_mechanism(std::move(listed));
}

SmtpResult<SmtpConnection> SmtpConnection::open(const SmtpSettings& s) {
  if (!safe_in_command(s.hello_name)) return SmtpFailure::refused("a line break inside a command was refused");
  auto timeouts = net::Timeouts::uniform(s.time_limit);
  auto stream = s.tls_mode == TlsMode::Implicit ? net::Stream::connect_tls(s.host, s.port, timeouts, s.tls)
                                                : net::Stream::connect(s.host, s.port, timeouts);
  if (!stream) return SmtpFailure::from_net(stream.error());
  SmtpConnection c(std::move(stream).value());

  auto greeting = c.read_reply();
  if (!greeting) return std::move(greeting).error();
  if (greeting->code != 220) return not_wanted(*greeting);
  if (auto e = c.ehlo(s.hello_name); !e) return std::move(e).error();
  if (s.tls_mode == TlsMode::StartTls)
    if (auto t = c.starttls(s); !t) return std::move(t).error();
  if (auto a = c.authenticate(s); !a) return std::move(a).error();
  return c;
}

SmtpResult<SmtpReply> SmtpConnection::noop() { return command("NOOP"); }

SmtpStatus SmtpConnection::send(const Envelope& envelope, std::string_view raw,
                                const std::function<bool()>& before_final_dot) {
  if (!safe_in_command(envelope.from)) return SmtpFailure::refused("a line break inside an address was refused");
  for (const auto& r : envelope.to)
    if (!safe_in_command(r)) return SmtpFailure::refused("a line break inside an address was refused");

  std::string mail = "MAIL FROM:<" + envelope.from + ">";
  if (extensions_.count("8BITMIME") && has_8bit(raw)) mail += " BODY=8BITMIME";
  if (auto r = expect(mail, 250); !r) return std::move(r).error();
  for (const auto& to : envelope.to) {
    auto r = command("RCPT TO:<" + to + ">");
    if (!r) return std::move(r).error();
    if (r->code != 250 && r->code != 251) return not_wanted(*r);
  }
  if (auto r = expect("DATA", 354); !r) return std::move(r).error();
  std::string data = encode_data(raw);
  // The message and its final dot go in one write: a dot written apart waits for the
  // acknowledgement of the rest (Nagle), which costs every message tens of milliseconds.
  if (before_final_dot && !before_final_dot()) return SmtpFailure::refused("the message was held back before its end");
  fault_point("smtp-final-dot");
  if (auto w = stream_.write_all(data); !w) return SmtpFailure::from_net(w.error());
  auto r = read_reply();
  if (!r) return std::move(r).error();
  if (r->code != 250) return not_wanted(*r);
  return {};
}

SmtpStatus SmtpConnection::quit() {
  if (auto w = write_line("QUIT"); !w) return std::move(w).error();
  auto r = read_reply();
  if (!r) return std::move(r).error();
  if (!r->positive()) return not_wanted(*r);
  return {};
}

}  // namespace vrel::smtp
