/*
 * Runs the client side of an IMAP conversation over one transport, from connecting to LOGOUT. A
 * command goes out under a fresh tag, read_response feeds the parser until a response is whole,
 * and await_completion hands untagged data to the command's sink until the tagged answer arrives.
 * Commands with literals pause for the server's continuation request, and pipelined ones are sent
 * by send_command and collected in order by await_each. A failure that breaks the connection sets
 * broken_, after which nothing more is sent or read. connect_session and login_session perform the
 * opening steps in their required order.
 */
#include "imap/session.h"

#include <algorithm>

#include "util/utf8.h"

namespace vrel::imap {

ImapSession::ImapSession(std::unique_ptr<ImapTransport> transport, SessionOptions options)
    : transport_(std::move(transport)), options_(options), parser_(options.limits) {}
ImapSession::ImapSession(ImapSession&&) noexcept = default;
ImapSession& ImapSession::operator=(ImapSession&&) noexcept = default;
ImapSession::~ImapSession() { close(); }

void ImapSession::close() {
  // A moved-from session has no transport, and its destructor still comes through here.
  if (transport_) transport_->close();
}

bool ImapSession::has_capability(std::string_view name) const {
  return std::find(capabilities_.begin(), capabilities_.end(), name) != capabilities_.end();
}

std::string ImapSession::next_tag() { return "a" + std::to_string(++tag_counter_); }

ImapFailure ImapSession::broke(ImapFailure f) {
  // Failures that leave the connection usable pass through unchanged. The broken_ test makes the
  // clean-up run once, even when several callers pass the same failure on.
  if (f.breaks_connection() && !broken_) {
    broken_ = true;
    outstanding_.clear();  // no answer will be read any more
    completed_early_.clear();
    if (transport_) transport_->close();
  }
  return f;
}

// While a handshake is running, a closed connection or a plain I/O error is reported as a failed
// handshake, because the peer gave up on TLS. Outside it the same events are a lost connection and
// an I/O failure.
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
  // The three extra bytes are the space after the tag and the closing CR LF.
  line.reserve(tag.size() + text.size() + 3);
  line += tag;
  line += ' ';
  line += text;
  // Traced before the line end is added. For LOGIN only the tag and a fixed text are shown, so the
  // password never reaches the trace.
  if (trace_) trace_(mask_login ? tag + " LOGIN <hidden>" : line);
  line += "\r\n";
  if (auto w = transport_->write_all(line); !w) return broke(from_net(w.error()));
  return Done{};
}

ImapResult<Response> ImapSession::read_response() {
  if (broken_ || !transport_) return ImapFailure::connection_lost();
  Response r;
  for (;;) {
    // The parser is asked before the transport, since one read may have delivered several
    // responses. Reading first could block while an answer already lies in the buffer.
    switch (parser_.next(r)) {
      case ParseStatus::Done:
        return r;
      case ParseStatus::Error:
        return broke(parser_.literal_over_cap() ? ImapFailure::too_large() : ImapFailure::parse());
      case ParseStatus::NeedMore:
        break;
    }
    if (in_command_) {
      using namespace std::chrono;
      // The time allowed grows with the bytes received, so a large answer that keeps flowing is
      // not cut off. The division is in whole seconds: at a rate of 1000, 2500 bytes add 2000 ms.
      // A rate of 0 counts as 1 to avoid dividing by zero, and the cap bounds the sum.
      const auto rate = options_.deadline_bytes_per_second ? options_.deadline_bytes_per_second : 1;
      auto allowed = duration_cast<milliseconds>(options_.command_deadline) +
                     milliseconds(command_received_ / rate * 1000);
      allowed = std::min(allowed, duration_cast<milliseconds>(options_.command_deadline_cap));
      auto left = duration_cast<milliseconds>(command_start_ + allowed - steady_clock::now());
      if (left.count() <= 0) return broke(ImapFailure::io({"the server took too long to answer", ""}));
      // The deadline is checked only between reads, so a read that could block past it gets a
      // shorter timeout. end_command() puts the normal one back. normal_read_timeout_ is set by
      // logged_in().
      if (normal_read_timeout_ && left < *normal_read_timeout_) {
        transport_->set_read_timeout(std::max(left, milliseconds(1)));
        read_timeout_shortened_ = true;
      }
    }
    char buf[64 * 1024];
    auto n = transport_->read_some(buf, sizeof buf);
    if (!n) return broke(from_net(n.error()));
    // Zero bytes means the server closed its side, and the response being waited for can no longer
    // be completed.
    if (*n == 0) return broke(ImapFailure::connection_lost());
    command_received_ += *n;
    parser_.feed(std::string_view(buf, *n));
  }
}

ImapResult<StatusText> ImapSession::await_completion(const std::string& tag, const UntaggedSink& sink) {
  for (;;) {
    auto r = read_response();
    if (!r) return r.failure();
    Response& resp = *r;
    // By now every literal of the command has been sent, so a request for more data means that the
    // two sides disagree about where the conversation stands.
    if (resp.kind == ResponseKind::Continuation) return broke(ImapFailure::unexpected());
    if (resp.kind != ResponseKind::Tagged) {
      // The server is closing the connection: no tagged answer will come.
      if (resp.kind == ResponseKind::Status && resp.status.status == Status::Bye)
        return broke(ImapFailure::connection_lost());
      // Counts each untagged response, whatever the sink makes of it, so a server cannot keep a
      // command going forever with small ones.
      if (++command_untagged_ > options_.max_untagged) return broke(ImapFailure::too_much());
      const std::size_t size = resp.size;
      // Keep charges the response's wire size against max_kept_bytes, because the caller stores
      // it. Used is charged nothing. Unsolicited data is stored for the caller while there is room
      // and is otherwise dropped without failing the command. A command without a sink treats
      // everything as unsolicited.
      Take t = sink ? sink(resp) : Take::Unsolicited;
      if (t == Take::Keep) {
        command_kept_ += size;
        if (command_kept_ > options_.max_kept_bytes) return broke(ImapFailure::too_much());
      } else if (t == Take::Unsolicited && unsolicited_.size() < options_.max_unsolicited &&
                 size <= options_.max_unsolicited_size) {
        unsolicited_.push_back(std::move(resp));
      }
      continue;
    }
    if (resp.tag != tag) {
      // A pipelined command behind this one may be completed first (RFC 3501 5.5): its answer
      // is kept for the moment it is awaited.
      if (std::find(outstanding_.begin(), outstanding_.end(), resp.tag) == outstanding_.end())
        return broke(ImapFailure::unexpected());
      completed_early_.emplace_back(resp.tag, std::move(resp.status));
      continue;
    }
    return completion(std::move(resp.status));
  }
}

// Turns NO and BAD into failures. The server's text goes into the failure, so it must be valid
// UTF-8 first; the text of an OK is not checked. None of these results goes through broke(), so a
// refused command leaves the session open for the next one.
ImapResult<StatusText> ImapSession::completion(StatusText st) {
  if (st.status == Status::Ok) return st;
  if (!is_valid_utf8(st.text)) return ImapFailure::utf8();
  return st.status == Status::No ? ImapFailure::no(st.text) : ImapFailure::bad(st.text);
}

void ImapSession::begin_command() {
  // Unsolicited responses last only until the next command starts, so a caller that wants them
  // must take them before that.
  unsolicited_.clear();
  in_command_ = true;
  command_start_ = std::chrono::steady_clock::now();
  command_received_ = command_untagged_ = command_kept_ = 0;
}

// Must run on every way out of a command, or the shortened timeout and the deadline would carry
// over to later reads.
void ImapSession::end_command() {
  in_command_ = false;
  if (read_timeout_shortened_ && !broken_ && transport_ && normal_read_timeout_)
    transport_->set_read_timeout(*normal_read_timeout_);
  read_timeout_shortened_ = false;
}

// Reads and drops the answers of pipelined commands nobody awaited (their caller stopped at an
// earlier failure), so that the next command's answer is its own.
ImapStatus ImapSession::settle() {
  // Each round removes one tag, or empties the list when the connection breaks, so the loop ends.
  // A NO or BAD for an abandoned command is ignored; only a broken connection stops the caller.
  while (!outstanding_.empty()) {
    // Copied, because await_each pops the element it would otherwise refer to.
    const std::string tag = outstanding_.front();
    if (auto r = await_each(tag, nullptr); !r && broken_) return r.failure();
  }
  return Done{};
}

ImapResult<std::string> ImapSession::send_command(std::string_view command) {
  // A line break inside the text would end the command early and make the server read the rest as
  // another command.
  if (auto c = line_break_in(command)) return ImapFailure::invalid_char(*c);
  std::string tag = next_tag();
  if (auto s = send_line(tag, command); !s) return s.failure();
  // Recorded only after the write succeeded, so the list holds just the tags that can still be
  // answered. Unlike exchange(), this does not settle earlier commands first, which is what allows
  // several to be under way at once.
  outstanding_.push_back(tag);
  return tag;
}

ImapResult<StatusText> ImapSession::await_each(const std::string& tag, const std::function<bool(Response&)>& each) {
  if (broken_) return ImapFailure::connection_lost();
  // Answers come in the order the commands went out; awaiting another one is a fault of ours.
  if (outstanding_.empty() || outstanding_.front() != tag) return broke(ImapFailure::unexpected());
  // Removed before reading, so that the list holds only the commands behind this one while its
  // answer is awaited.
  outstanding_.pop_front();
  for (auto it = completed_early_.begin(); it != completed_early_.end(); ++it) {
    if (it->first != tag) continue;
    StatusText st = std::move(it->second);
    completed_early_.erase(it);
    // No command is begun on this path, so the leftovers of the previous one are cleared here. The
    // answer was read earlier and nothing is read now.
    unsolicited_.clear();
    return completion(std::move(st));
  }
  begin_command();
  auto r = await_completion(tag, [&](Response& resp) {
    // `each` may be empty, as when settle() drops answers; everything then counts as unsolicited.
    return each && each(resp) ? Take::Used : Take::Unsolicited;
  });
  end_command();
  return r;
}

ImapResult<StatusText> ImapSession::exchange(std::string_view text, const UntaggedSink& sink, bool mask_login) {
  // Comes before begin_command(), because settling runs commands of its own that reset the same
  // counters and start time.
  if (auto s = settle(); !s) return s.failure();
  begin_command();
  std::string tag = next_tag();
  ImapResult<StatusText> r = ImapFailure::connection_lost();
  if (auto s = send_line(tag, text, mask_login); !s) r = s.failure();
  else r = await_completion(tag, sink);
  end_command();
  return r;
}

// parts: the command text up to the first literal, then each literal followed by the text
// that comes after it. Each literal is announced and sent once the server asks for it.
ImapResult<StatusText> ImapSession::exchange_parts(const std::vector<std::string>& parts, const UntaggedSink& sink) {
  if (auto s = settle(); !s) return s.failure();
  begin_command();
  std::string tag = next_tag();
  // The steps sit in a lambda so that each early return still reaches end_command() below.
  auto run = [&]() -> ImapResult<StatusText> {
    std::string head = parts[0];
    // `parts` has an odd length: text, then pairs of literal and following text. For {"UID SEARCH
    // TEXT ", six bytes, ""} the first line ends in "{6}", the six bytes follow once the server
    // asks, and the empty last part leaves just the closing line end.
    for (std::size_t i = 1; i + 1 < parts.size(); i += 2) {
      head += "{" + std::to_string(parts[i].size()) + "}";
      // Only the first line carries the tag. Later lines continue the same command, and a tag
      // there would be read as part of its text.
      if (i == 1) {
        if (auto s = send_line(tag, head); !s) return s.failure();
      } else {
        if (trace_) trace_(head);
        if (auto w = transport_->write_all(head + "\r\n"); !w) return broke(from_net(w.error()));
      }
      // Wait for the continuation request; untagged data may come first, and a tagged answer
      // means the command was refused before the literal.
      for (;;) {
        auto r = read_response();
        if (!r) return r.failure();
        if (r->kind == ResponseKind::Continuation) break;
        if (r->kind == ResponseKind::Tagged) {
          if (r->tag != tag) return broke(ImapFailure::unexpected());
          StatusText& st = r->status;
          // OK cannot be right while a literal is still unsent, so it breaks the connection,
          // whereas NO or BAD is an ordinary refusal.
          if (st.status == Status::Ok) return broke(ImapFailure::unexpected());
          return completion(std::move(st));
        }
        if (r->kind == ResponseKind::Status && r->status.status == Status::Bye)
          return broke(ImapFailure::connection_lost());
        if (++command_untagged_ > options_.max_untagged) return broke(ImapFailure::too_much());
        if (sink) (void)sink(*r);
      }
      if (auto w = transport_->write_all(parts[i]); !w) return broke(from_net(w.error()));
      // The text after this literal starts the next line, to which the next literal's size may be
      // added.
      head = parts[i + 1];
    }
    if (parts.size() == 1) {
      if (auto s = send_line(tag, head); !s) return s.failure();
    } else {
      if (trace_) trace_(head);
      if (auto w = transport_->write_all(head + "\r\n"); !w) return broke(from_net(w.error()));
    }
    return await_completion(tag, sink);
  };
  auto r = run();
  end_command();
  return r;
}


ImapStatus ImapSession::simple(ImapResult<std::string> text) {
  // A command that could not be built is reported without sending anything, so callers can pass a
  // builder's result straight in.
  if (!text) return text.failure();
  auto r = exchange(*text, nullptr);
  if (!r) return r.failure();
  return Done{};
}

// --- set-up ---

ImapResult<Response> ImapSession::read_greeting() {
  // The greeting is bounded like a command: a server that trickles it cannot hold us.
  begin_command();
  auto g = read_response();
  end_command();
  // PREAUTH means the server already regards the client as logged in, and login_session then skips
  // LOGIN.
  if (g && g->kind == ResponseKind::Status && g->status.status == Status::Preauth) preauth_ = true;
  return g;
}

ImapStatus ImapSession::starttls() {
  auto r = exchange(cmd::starttls(), nullptr);
  if (!r) return r.failure();
  // Anything after the OK came unprotected and may be forged: it must not be read as
  // part of the secure conversation.
  parser_.reset();
  if (auto t = transport_->start_tls(); !t) return broke(from_net(t.error(), true));
  // What the server announced before TLS does not hold afterwards; capability() has to ask again.
  capabilities_.clear();
  return Done{};
}

void ImapSession::logged_in() {
  transport_->set_deadline(std::nullopt);  // the limit of the conversation's start is over
  // From here on read_response() may shorten the read timeout near a command's deadline, and
  // end_command() has a value to return to.
  normal_read_timeout_ = options_.read_timeout_after_login;
  transport_->set_read_timeout(options_.read_timeout_after_login);
}

ImapStatus ImapSession::login(std::string_view user, std::string_view password) {
  auto text = cmd::login(user, password);
  if (!text) return text.failure();
  auto r = exchange(*text, nullptr, true);
  if (!r) return r.failure();
  logged_in();
  return Done{};
}

ImapResult<std::vector<std::string>> ImapSession::capability() {
  std::vector<std::string> caps;
  auto r = exchange(cmd::capability(), [&](Response& resp) {
    if (resp.kind != ResponseKind::Capability) return Take::Unsolicited;
    // The names of several CAPABILITY responses are added together. capabilities_ is replaced only
    // after the command succeeded, so a failure leaves the earlier list in place.
    caps.insert(caps.end(), resp.atoms.begin(), resp.atoms.end());
    return Take::Keep;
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
    // Everything untagged goes into the reply and is charged against max_kept_bytes, so nothing
    // from this command ends up among the unsolicited responses.
    reply.untagged.push_back(std::move(resp));
    return Take::Keep;
  });
  if (!r) return r.failure();
  reply.completion = std::move(*r);
  return reply;
}

ImapResult<StatusText> ImapSession::run_each(std::string_view command, const std::function<bool(Response&)>& each) {
  if (auto c = line_break_in(command)) return ImapFailure::invalid_char(*c);
  // `each` must be callable here; unlike in await_each, an empty function is not tested for.
  return exchange(command, [&](Response& resp) { return each(resp) ? Take::Used : Take::Unsolicited; });
}

ImapResult<std::vector<ListEntry>> ImapSession::list_all() {
  std::vector<ListEntry> out;
  auto r = exchange(cmd::list_all(), [&](Response& resp) {
    // LSUB answers have the same kind, so the name is compared as well.
    if (resp.kind != ResponseKind::List || resp.name != "LIST") return Take::Unsolicited;
    out.push_back(std::move(resp.list));
    return Take::Keep;
  });
  if (!r) return r.failure();
  return out;
}

ImapResult<std::optional<std::pair<std::string, std::optional<std::string>>>> ImapSession::personal_namespace() {
  using Personal = std::optional<std::pair<std::string, std::optional<std::string>>>;
  // An empty outer optional means no personal namespace is known, and an empty inner one means its
  // delimiter was NIL. Without the capability nothing is sent.
  if (!has_capability("NAMESPACE")) return Personal{};
  Personal out;
  auto r = exchange("NAMESPACE", [&](Response& resp) {
    if (resp.kind != ResponseKind::Other || resp.name != "NAMESPACE") return Take::Unsolicited;
    // (("prefix" "delim") ...) NIL NIL: the first of the personal namespaces.
    if (!out && !resp.values.empty() && resp.values[0].is_list() && !resp.values[0].list.empty()) {
      const Value& first = resp.values[0].list[0];
      if (first.is_list() && first.list.size() >= 2 && first.list[0].has_text()) {
        std::optional<std::string> delim;
        if (first.list[1].has_text()) delim = first.list[1].text;
        out = std::make_pair(first.list[0].text, delim);
      }
    }
    return Take::Keep;
  });
  if (!r) return r.failure();
  return out;
}

ImapResult<MailboxStatus> ImapSession::select(std::string_view mailbox) { return open_mailbox(cmd::select(mailbox)); }
ImapResult<MailboxStatus> ImapSession::examine(std::string_view mailbox) { return open_mailbox(cmd::examine(mailbox)); }
ImapStatus ImapSession::unselect() { return simple(cmd::unselect()); }

ImapResult<MailboxStatus> ImapSession::open_mailbox(ImapResult<std::string> text) {
  if (!text) return text.failure();
  MailboxStatus st;
  auto r = exchange(*text, [&](Response& resp) {
    switch (resp.kind) {
      case ResponseKind::Flags: st.flags = resp.atoms; return Take::Used;
      case ResponseKind::Exists: st.exists = resp.number; return Take::Used;
      case ResponseKind::Recent: st.recent = resp.number; return Take::Used;
      case ResponseKind::Status: {
        // SELECT reports several values as codes in untagged OK lines: "* OK [UIDVALIDITY 12]"
        // sets uid_validity to 12. An OK with another code, or with none, is left for the caller
        // as unsolicited.
        if (resp.status.status != Status::Ok || !resp.status.code) return Take::Unsolicited;
        const ResponseCode& c = *resp.status.code;
        if (c.name == "UIDVALIDITY") st.uid_validity = c.number();
        else if (c.name == "UIDNEXT") st.uid_next = c.number();
        else if (c.name == "UNSEEN") st.unseen = c.number();
        else if (c.name == "PERMANENTFLAGS") st.permanent_flags = c.atoms();
        else return Take::Unsolicited;
        return Take::Used;
      }
      default: return Take::Unsolicited;
    }
  });
  if (!r) return r.failure();
  return st;
}

ImapResult<std::vector<FetchData>> ImapSession::fetch(const SequenceSet& set, std::string_view items) {
  // An empty set asks for nothing, so the answer is known without a round trip.
  if (set.empty()) return std::vector<FetchData>{};
  return fetch_exchange(cmd::fetch(set, items), set, false);
}

ImapResult<std::vector<FetchData>> ImapSession::uid_fetch(const SequenceSet& set, std::string_view items) {
  if (set.empty()) return std::vector<FetchData>{};
  return fetch_exchange(cmd::uid_fetch(set, items), set, true);
}

ImapResult<std::vector<FetchData>> ImapSession::fetch_exchange(ImapResult<std::string> text, const SequenceSet& set,
                                                               bool by_uid) {
  if (!text) return text.failure();
  FetchMerger merged;
  auto r = exchange(*text, [&](Response& resp) {
    if (resp.kind == ResponseKind::Expunge) {
      // The merger must learn of the renumbering before the next FETCH response arrives. The
      // response is still passed on as unsolicited, since the caller has to know that a message is
      // gone.
      merged.expunged(resp.number);
      return Take::Unsolicited;
    }
    if (resp.kind != ResponseKind::Fetch) return Take::Unsolicited;
    // A UID FETCH response naming another UID is about another message; one without a UID may
    // still belong to a requested message through its sequence number.
    if (by_uid && resp.fetch.uid && !set.contains(*resp.fetch.uid)) return Take::Unsolicited;
    merged.add(std::move(resp.fetch));
    return Take::Keep;
  });
  if (!r) return r.failure();
  // Decided only after all responses are merged, because a UID may arrive later than the flags.
  // For UID 7, "3 FETCH (FLAGS ...)" followed by "3 FETCH (UID 7 ...)" is one requested entry,
  // while an entry that never got a UID goes to the unsolicited ones.
  auto asked = [&](const FetchData& f) { return by_uid ? f.uid && set.contains(*f.uid) : set.contains(f.seq); };
  std::vector<FetchData> out;
  for (auto& f : merged.entries()) {
    if (asked(f)) out.push_back(std::move(f));
    else keep_unsolicited(std::move(f));
  }
  return out;
}

void ImapSession::keep_unsolicited(FetchData&& f) {
  if (unsolicited_.size() >= options_.max_unsolicited) return;
  Response r;
  r.kind = ResponseKind::Fetch;
  r.name = "FETCH";
  // Read before the next line moves `f` away.
  r.number = f.seq;
  r.fetch = std::move(f);
  unsolicited_.push_back(std::move(r));
}

ImapResult<std::vector<std::uint32_t>> ImapSession::search_exchange(const std::vector<std::string>& parts) {
  std::vector<std::uint32_t> out;
  auto r = exchange_parts(parts, [&](Response& resp) {
    if (resp.kind != ResponseKind::Search) return Take::Unsolicited;
    // The first response is moved, since it can hold millions of numbers. These are marked Used,
    // so max_kept_bytes does not apply to them; the parser limits the numbers of each response.
    if (out.empty()) out = std::move(resp.numbers);
    else out.insert(out.end(), resp.numbers.begin(), resp.numbers.end());
    return Take::Used;
  });
  if (!r) return r.failure();
  // Callers get ascending numbers without repeats: responses 9 4 and 4 7 give 4 7 9.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

ImapResult<std::vector<std::uint32_t>> ImapSession::uid_search(std::string_view criteria) {
  auto text = cmd::uid_search(criteria);
  if (!text) return text.failure();
  return search_exchange({*text});
}

ImapResult<std::vector<std::uint32_t>> ImapSession::uid_search(const std::vector<Arg>& criteria) {
  // Plain ASCII strings go quoted; anything else (8-bit text, CR, LF, NUL) as a literal.
  std::vector<std::string> parts{"UID SEARCH"};
  for (const auto& a : criteria) {
    std::string& tail = parts.back();
    tail += ' ';
    bool plain = !a.is_string;
    if (a.is_string) {
      plain = true;
      for (char c : a.text) {
        auto b = static_cast<unsigned char>(c);
        if (b == 0 || b == '\r' || b == '\n' || b >= 0x80) plain = false;
      }
    }
    if (!a.is_string) {
      // Text that is not a string goes out as it stands, so it must not contain a line break.
      if (auto c = line_break_in(a.text)) return ImapFailure::invalid_char(*c);
      tail += a.text;
    } else if (plain) {
      tail += quote_string(a.text);
    } else {
      // The empty part added after the literal receives the next criterion, or stays empty when
      // this was the last. Either way the odd length that exchange_parts relies on is kept. `tail`
      // must not be used after this, because growing the vector can move its strings.
      parts.push_back(a.text);
      parts.emplace_back();
    }
  }
  return search_exchange(parts);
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
  // The command announces the message's size in bytes, so exactly those bytes must follow once the
  // server asks for them.
  auto text = cmd::append(mailbox, flags, message.size());
  if (!text) return text.failure();
  if (auto s = settle(); !s) return s.failure();
  begin_command();
  std::string tag = next_tag();
  auto run = [&]() -> ImapStatus {
    if (auto s = send_line(tag, *text); !s) return s.failure();
    // Untagged data may come before the continuation request; it does not answer APPEND.
    for (;;) {
      auto r = read_response();
      if (!r) return r.failure();
      if (r->kind == ResponseKind::Continuation) break;
      if (r->kind != ResponseKind::Tagged) {
        if (r->kind == ResponseKind::Status && r->status.status == Status::Bye)
          return broke(ImapFailure::connection_lost());
        if (++command_untagged_ > options_.max_untagged) return broke(ImapFailure::too_much());
        continue;
      }
      if (r->tag != tag) return broke(ImapFailure::unexpected());
      return ImapFailure::append();  // refused before the message was sent
    }
    std::string data(message);
    // This line end closes the APPEND command. It is not part of the message and not counted in
    // the announced size.
    data += "\r\n";
    if (auto w = transport_->write_all(data); !w) return broke(from_net(w.error()));
    auto done = await_completion(tag, nullptr);
    if (!done) return done.failure();
    return Done{};
  };
  auto result = run();
  end_command();
  return result;
}

ImapStatus ImapSession::logout() {
  auto r = exchange(cmd::logout(), nullptr);
  ImapStatus result = Done{};
  // A server answers LOGOUT with BYE, which await_completion reports as a lost connection. Here
  // that is the expected ending, so it counts as success.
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
    // Already logged in on a plain connection: STARTTLS is no longer allowed, and the
    // password-protected conversation must not run in the clear.
    if (s.preauthenticated()) return offline_error();
    if (auto t = s.starttls(); !t) return imap_tls_error(req.host, t.failure());
  }
  if (s.preauthenticated()) {
    s.logged_in();
  } else if (auto l = s.login(req.user, req.password); !l) {
    return login_error(l.failure());
  }
  // Asked after login, because a server may announce other capabilities to a logged-in user.
  // has_capability() answers from this list.
  if (auto c = s.capability(); !c) return imap_error_record(c.failure());
  return s;
}

Result<ImapSession> connect_session(const ConnectRequest& req) {
  // On port 143 the conversation starts in plain text and is upgraded with STARTTLS; on other
  // ports TLS comes before the greeting.
  const bool starttls = req.port == 143;
  auto stream = net::Stream::connect(req.host, req.port, req.timeouts);
  if (stream) {
    // Greeting, TLS and LOGIN together get one limit from here: a server that trickles its
    // bytes cannot stretch the start of the conversation byte by byte.
    stream->set_deadline(std::chrono::steady_clock::now() + req.timeouts.until_login);
    if (!starttls) {
      // A failed handshake replaces the stream with its error, so that connecting and TLS share
      // the error handling below.
      if (auto t = stream->start_tls(req.host, req.tls); !t) stream = std::move(t).error();
    }
  }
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
