#include "imap/session.h"

#include <algorithm>
#include <unordered_set>

namespace vrel::imap {

namespace {

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
      auto cb = static_cast<unsigned char>(s[i + k]);
      if ((cb & 0xC0) != 0x80) return false;
      c = (c << 6) | (cb & 0x3F);
    }
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

}  // namespace

ImapSession::ImapSession(std::unique_ptr<ImapTransport> transport, SessionOptions options)
    : transport_(std::move(transport)), options_(options), parser_(options.limits) {}
ImapSession::ImapSession(ImapSession&&) noexcept = default;
ImapSession& ImapSession::operator=(ImapSession&&) noexcept = default;
ImapSession::~ImapSession() { close(); }

void ImapSession::close() {
  if (transport_) transport_->close();
}

bool ImapSession::has_capability(std::string_view name) const {
  return std::find(capabilities_.begin(), capabilities_.end(), name) != capabilities_.end();
}

std::string ImapSession::next_tag() { return "a" + std::to_string(++tag_counter_); }

ImapFailure ImapSession::broke(ImapFailure f) {
  if (f.breaks_connection() && !broken_) {
    broken_ = true;
    if (transport_) transport_->close();
  }
  return f;
}

ImapFailure ImapSession::from_net(const net::NetError& e, bool handshake) {
  switch (e.kind) {
    case net::NetErrorKind::Closed:
      return handshake ? ImapFailure::tls_handshake(e) : ImapFailure::connection_lost();
    case net::NetErrorKind::TlsHandshake:
      return ImapFailure::tls_handshake(e);
    case net::NetErrorKind::TlsSetup:
      return ImapFailure::tls_setup(e);
    case net::NetErrorKind::Tls:
      return ImapFailure::tls(e);
    default:
      return handshake ? ImapFailure::tls_handshake(e) : ImapFailure::io(e);
  }
}

ImapStatus ImapSession::send_line(const std::string& tag, std::string_view text, bool mask_login) {
  if (broken_ || !transport_) return ImapFailure::connection_lost();
  std::string line;
  line.reserve(tag.size() + text.size() + 3);
  line += tag;
  line += ' ';
  line += text;
  if (trace_) trace_(mask_login ? tag + " LOGIN <hidden>" : line);
  line += "\r\n";
  if (auto w = transport_->write_all(line); !w) return broke(from_net(w.error()));
  return Done{};
}

ImapResult<Response> ImapSession::read_response() {
  if (broken_ || !transport_) return ImapFailure::connection_lost();
  Response r;
  for (;;) {
    switch (parser_.next(r)) {
      case ParseStatus::Done:
        return r;
      case ParseStatus::Error:
        return broke(ImapFailure::parse());
      case ParseStatus::NeedMore:
        break;
    }
    char buf[64 * 1024];
    auto n = transport_->read_some(buf, sizeof buf);
    if (!n) return broke(from_net(n.error()));
    if (*n == 0) return broke(ImapFailure::connection_lost());
    parser_.feed(std::string_view(buf, *n));
  }
}

ImapResult<StatusText> ImapSession::await_completion(const std::string& tag, const UntaggedSink& sink) {
  for (;;) {
    auto r = read_response();
    if (!r) return r.failure();
    Response& resp = *r;
    if (resp.kind == ResponseKind::Continuation) return broke(ImapFailure::unexpected());
    if (resp.kind != ResponseKind::Tagged) {
      if (!sink || !sink(resp)) unsolicited_.push_back(std::move(resp));
      continue;
    }
    if (resp.tag != tag) return broke(ImapFailure::unexpected());
    StatusText& st = resp.status;
    if (st.status == Status::Ok) return std::move(st);
    if (!valid_utf8(st.text)) return ImapFailure::utf8();
    return st.status == Status::No ? ImapFailure::no(st.text) : ImapFailure::bad(st.text);
  }
}

ImapResult<StatusText> ImapSession::exchange(std::string_view text, const UntaggedSink& sink, bool mask_login) {
  unsolicited_.clear();
  std::string tag = next_tag();
  if (auto s = send_line(tag, text, mask_login); !s) return s.failure();
  return await_completion(tag, sink);
}

ImapStatus ImapSession::simple(ImapResult<std::string> text) {
  if (!text) return text.failure();
  auto r = exchange(*text, nullptr);
  if (!r) return r.failure();
  return Done{};
}

// --- set-up ---

ImapResult<Response> ImapSession::read_greeting() { return read_response(); }

ImapStatus ImapSession::starttls() {
  auto r = exchange(cmd::starttls(), nullptr);
  if (!r) return r.failure();
  // Anything after the OK came unprotected and may be forged: it must not be read as
  // part of the secure conversation.
  parser_.reset();
  if (auto t = transport_->start_tls(); !t) return broke(from_net(t.error(), true));
  tag_counter_ = 0;
  capabilities_.clear();
  return Done{};
}

ImapStatus ImapSession::login(std::string_view user, std::string_view password) {
  auto text = cmd::login(user, password);
  if (!text) return text.failure();
  auto r = exchange(*text, nullptr, true);
  if (!r) return r.failure();
  transport_->set_read_timeout(options_.read_timeout_after_login);
  return Done{};
}

ImapResult<std::vector<std::string>> ImapSession::capability() {
  std::vector<std::string> caps;
  auto r = exchange(cmd::capability(), [&](Response& resp) {
    if (resp.kind != ResponseKind::Capability) return false;
    caps.insert(caps.end(), resp.atoms.begin(), resp.atoms.end());
    return true;
  });
  if (!r) return r.failure();
  capabilities_ = caps;
  return caps;
}

// --- commands ---

ImapResult<CommandReply> ImapSession::run(std::string_view command) {
  if (auto c = line_break_in(command)) return ImapFailure::invalid_char(*c);
  CommandReply reply;
  auto r = exchange(command, [&](Response& resp) {
    reply.untagged.push_back(std::move(resp));
    return true;
  });
  if (!r) return r.failure();
  reply.completion = std::move(*r);
  return reply;
}

ImapResult<std::vector<ListEntry>> ImapSession::list_all() {
  std::vector<ListEntry> out;
  auto r = exchange(cmd::list_all(), [&](Response& resp) {
    if (resp.kind != ResponseKind::List || resp.name != "LIST") return false;
    out.push_back(std::move(resp.list));
    return true;
  });
  if (!r) return r.failure();
  return out;
}

ImapResult<MailboxStatus> ImapSession::select(std::string_view mailbox) {
  auto text = cmd::select(mailbox);
  if (!text) return text.failure();
  MailboxStatus st;
  auto r = exchange(*text, [&](Response& resp) {
    switch (resp.kind) {
      case ResponseKind::Flags: st.flags = resp.atoms; return true;
      case ResponseKind::Exists: st.exists = resp.number; return true;
      case ResponseKind::Recent: st.recent = resp.number; return true;
      case ResponseKind::Status: {
        if (resp.status.status != Status::Ok || !resp.status.code) return false;
        const ResponseCode& c = *resp.status.code;
        if (c.name == "UIDVALIDITY") st.uid_validity = c.number();
        else if (c.name == "UIDNEXT") st.uid_next = c.number();
        else if (c.name == "UNSEEN") st.unseen = c.number();
        else if (c.name == "PERMANENTFLAGS") st.permanent_flags = c.atoms();
        else return false;
        return true;
      }
      default: return false;
    }
  });
  if (!r) return r.failure();
  return st;
}

ImapResult<std::vector<FetchData>> ImapSession::fetch(const SequenceSet& set, std::string_view items) {
  if (set.empty()) return std::vector<FetchData>{};
  auto text = cmd::fetch(set, items);
  if (!text) return text.failure();
  std::vector<FetchData> out;
  auto r = exchange(*text, [&](Response& resp) {
    if (resp.kind != ResponseKind::Fetch || !set.contains(resp.fetch.seq)) return false;
    out.push_back(std::move(resp.fetch));
    return true;
  });
  if (!r) return r.failure();
  return out;
}

ImapResult<std::vector<FetchData>> ImapSession::uid_fetch(const SequenceSet& set, std::string_view items) {
  if (set.empty()) return std::vector<FetchData>{};
  auto text = cmd::uid_fetch(set, items);
  if (!text) return text.failure();
  std::vector<FetchData> out;
  auto r = exchange(*text, [&](Response& resp) {
    if (resp.kind != ResponseKind::Fetch || !resp.fetch.uid || !set.contains(*resp.fetch.uid)) return false;
    out.push_back(std::move(resp.fetch));
    return true;
  });
  if (!r) return r.failure();
  return out;
}

ImapResult<std::vector<std::uint32_t>> ImapSession::uid_search(std::string_view criteria) {
  auto text = cmd::uid_search(criteria);
  if (!text) return text.failure();
  std::vector<std::uint32_t> out;
  std::unordered_set<std::uint32_t> seen;
  auto r = exchange(*text, [&](Response& resp) {
    if (resp.kind != ResponseKind::Search) return false;
    for (auto n : resp.numbers)
      if (seen.insert(n).second) out.push_back(n);
    return true;
  });
  if (!r) return r.failure();
  return out;
}

ImapStatus ImapSession::uid_store(const SequenceSet& set, std::string_view change) {
  return simple(cmd::uid_store(set, change));
}
ImapStatus ImapSession::uid_copy(const SequenceSet& set, std::string_view mailbox) {
  return simple(cmd::uid_copy(set, mailbox));
}
ImapStatus ImapSession::uid_move(const SequenceSet& set, std::string_view mailbox) {
  return simple(cmd::uid_move(set, mailbox));
}
ImapStatus ImapSession::expunge() { return simple(cmd::expunge()); }
ImapStatus ImapSession::uid_expunge(const SequenceSet& set) { return simple(cmd::uid_expunge(set)); }
ImapStatus ImapSession::create(std::string_view mailbox) { return simple(cmd::create(mailbox)); }
ImapStatus ImapSession::subscribe(std::string_view mailbox) { return simple(cmd::subscribe(mailbox)); }
ImapStatus ImapSession::noop() { return simple(cmd::noop()); }

ImapStatus ImapSession::append(std::string_view mailbox, std::span<const std::string_view> flags,
                               std::string_view message) {
  auto text = cmd::append(mailbox, flags, message.size());
  if (!text) return text.failure();
  unsolicited_.clear();
  std::string tag = next_tag();
  if (auto s = send_line(tag, *text); !s) return s.failure();
  // Untagged data may come before the continuation request; it does not answer APPEND.
  for (;;) {
    auto r = read_response();
    if (!r) return r.failure();
    if (r->kind == ResponseKind::Continuation) break;
    if (r->kind != ResponseKind::Tagged) {
      unsolicited_.push_back(std::move(*r));
      continue;
    }
    if (r->tag != tag) return broke(ImapFailure::unexpected());
    return ImapFailure::append();  // refused before the message was sent
  }
  std::string data(message);
  data += "\r\n";
  if (auto w = transport_->write_all(data); !w) return broke(from_net(w.error()));
  auto done = await_completion(tag, nullptr);
  if (!done) return done.failure();
  return Done{};
}

ImapStatus ImapSession::logout() {
  auto r = exchange(cmd::logout(), nullptr);
  ImapStatus result = Done{};
  if (!r && r.failure().kind != FailureKind::ConnectionLost) result = r.failure();
  broken_ = true;  // nothing may be sent after LOGOUT
  close();
  return result;
}

// --- the login sequence ---

Result<ImapSession> login_session(std::unique_ptr<ImapTransport> transport, const LoginRequest& req,
                                  SessionOptions options) {
  ImapSession s(std::move(transport), options);
  if (auto g = s.read_greeting(); !g) return imap_error_record(g.failure());
  if (req.starttls) {
    if (auto t = s.starttls(); !t) return imap_tls_error(req.host, t.failure());
  }
  if (auto l = s.login(req.user, req.password); !l) return login_error(l.failure());
  if (auto c = s.capability(); !c) return imap_error_record(c.failure());
  return s;
}

Result<ImapSession> connect_session(const ConnectRequest& req) {
  const bool starttls = req.port == 143;
  auto stream = starttls ? net::Stream::connect(req.host, req.port, req.timeouts)
                         : net::Stream::connect_tls(req.host, req.port, req.timeouts, req.tls);
  if (!stream) {
    const net::NetError& e = stream.error();
    switch (e.kind) {
      case net::NetErrorKind::TlsSetup:
        return AppError::other("TLS-fel: " + e.message);
      case net::NetErrorKind::TlsHandshake:
        return user_error_from_tls(req.host, e);
      default:
        return offline_error();
    }
  }
  auto transport = std::make_unique<StreamTransport>(std::move(stream).value(), req.host, req.tls);
  SessionOptions options = req.session;
  options.read_timeout_after_login = req.timeouts.read_after_login;
  return login_session(std::move(transport), {req.host, starttls, req.user, req.password}, options);
}

}  // namespace vrel::imap
