#pragma once
// One IMAP conversation over a transport: tags, command lines, reading the answer of each
// command, and the typed helpers the synchronisation uses. Blocking; one thread at a time.
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "imap/command.h"
#include "imap/failure.h"
#include "imap/parser.h"
#include "imap/response.h"
#include "imap/transport.h"

namespace vrel::imap {

struct SessionOptions {
  ParserLimits limits;
  net::Millis read_timeout_after_login{90'000};
  // Every command must be answered within command_deadline, plus one second per
  // deadline_bytes_per_second received, and never later than command_deadline_cap: a server
  // that trickles bytes or sends untagged data without end cannot hold a connection for ever.
  net::Millis command_deadline{180'000};
  std::size_t deadline_bytes_per_second = 64u << 10;
  net::Millis command_deadline_cap{1'800'000};
  // What one command may collect: untagged responses in all, and bytes of the responses it keeps.
  std::size_t max_untagged = 1'000'000;
  std::size_t max_kept_bytes = 160u << 20;
  // Responses nobody asked for that are kept per command (small ones only); the rest are dropped.
  std::size_t max_unsolicited = 64;
  std::size_t max_unsolicited_size = 16u << 10;
};

// What SELECT reports about the mailbox.
struct MailboxStatus {
  std::vector<std::string> flags;
  std::uint32_t exists = 0;
  std::uint32_t recent = 0;
  std::optional<std::uint32_t> unseen;
  std::vector<std::string> permanent_flags;
  std::optional<std::uint32_t> uid_next;
  std::optional<std::uint32_t> uid_validity;
  bool operator==(const MailboxStatus&) const = default;
};

// The whole answer to a command run with ImapSession::run.
struct CommandReply {
  std::vector<Response> untagged;
  StatusText completion;
};

class ImapSession {
 public:
  explicit ImapSession(std::unique_ptr<ImapTransport> transport, SessionOptions options = {});
  ImapSession(ImapSession&&) noexcept;
  ImapSession& operator=(ImapSession&&) noexcept;
  ~ImapSession();

  // --- connection set-up ---
  // The server's first response; its content is not judged, except that a PREAUTH greeting
  // means the session is logged in already (preauthenticated()).
  ImapResult<Response> read_greeting();
  bool preauthenticated() const { return preauth_; }
  // STARTTLS, then the handshake. Whatever the server sent after its OK is thrown away; the tags
  // go on counting, so no two commands of the conversation share one.
  ImapStatus starttls();
  // LOGIN with both arguments quoted; on success the read time-out becomes the long one.
  ImapStatus login(std::string_view user, std::string_view password);
  // The session is logged in (after LOGIN, or preauthenticated): the long read time-out, and
  // the transport's deadline for the start of the conversation is lifted.
  void logged_in();
  // CAPABILITY; the list is also kept (capabilities(), has_capability()).
  ImapResult<std::vector<std::string>> capability();
  const std::vector<std::string>& capabilities() const { return capabilities_; }
  // Exact, case-sensitive: a server listing "move" has no "MOVE".
  bool has_capability(std::string_view name) const;

  // --- commands ---
  // Any command text (no tag, no line end); requires a tagged OK. Every untagged response
  // of the answer is in the reply.
  ImapResult<CommandReply> run(std::string_view command);
  // Any command text; each untagged response goes to `each` as it arrives and is not kept
  // when `each` answers true (false: it counts as unsolicited).
  ImapResult<StatusText> run_each(std::string_view command, const std::function<bool(Response&)>& each);

  // Pipelining: send_command puts a command on the wire at once and answers its tag; its answer
  // is read later with await_each, in the order the commands were sent, so the server can work
  // on the next command while the answer of the one before is read. A command run any other way
  // first reads the answers still outstanding and drops them.
  ImapResult<std::string> send_command(std::string_view command);
  // Reads the answer of the oldest command still outstanding, which must be `tag`: until its
  // completion, each untagged response goes to `each` as with run_each. The server may mix the
  // untagged responses of commands that are on the wire together (and complete a later one
  // first), so `each` may see responses that belong to a command after this one.
  ImapResult<StatusText> await_each(const std::string& tag, const std::function<bool(Response&)>& each);
  std::size_t outstanding() const { return outstanding_.size(); }

  // One argument of a command built from parts: an atom written as it is, or a string sent
  // quoted when it is plain ASCII and as a literal otherwise (8-bit text, CR, LF, NUL).
  struct Arg {
    std::string text;
    bool is_string = false;
    static Arg atom(std::string t) { return {std::move(t), false}; }
    static Arg string(std::string t) { return {std::move(t), true}; }
  };

  ImapResult<std::vector<ListEntry>> list_all();  // LIST "" *
  ImapResult<MailboxStatus> select(std::string_view mailbox);
  ImapResult<MailboxStatus> examine(std::string_view mailbox);
  // Leaves the selected mailbox without expunging; only for servers announcing UNSELECT.
  ImapStatus unselect();
  // FETCH by sequence numbers: the responses for numbers in the set, in the order received.
  ImapResult<std::vector<FetchData>> fetch(const SequenceSet& set, std::string_view items);
  // UID FETCH: the responses carrying a UID of the set, in the order received. An empty
  // set sends nothing.
  ImapResult<std::vector<FetchData>> uid_fetch(const SequenceSet& set, std::string_view items);
  // UID SEARCH: every UID the SEARCH responses name, once each, in ascending order.
  ImapResult<std::vector<std::uint32_t>> uid_search(std::string_view criteria);
  // The same with criteria made of parts; strings that are not plain ASCII go as literals.
  ImapResult<std::vector<std::uint32_t>> uid_search(const std::vector<Arg>& criteria);
  // NAMESPACE: the first personal namespace as (prefix, delimiter); none when the server has
  // none or does not announce the capability.
  ImapResult<std::optional<std::pair<std::string, std::optional<std::string>>>> personal_namespace();
  ImapStatus uid_store(const SequenceSet& set, std::string_view change);  // "+FLAGS (\Seen)"
  ImapStatus uid_copy(const SequenceSet& set, std::string_view mailbox);
  ImapStatus uid_move(const SequenceSet& set, std::string_view mailbox);
  ImapStatus expunge();
  ImapStatus uid_expunge(const SequenceSet& set);
  ImapStatus create(std::string_view mailbox);
  ImapStatus subscribe(std::string_view mailbox);
  // APPEND "box" (flags) {n}: waits for the continuation request before sending the bytes.
  ImapStatus append(std::string_view mailbox, std::span<const std::string_view> flags, std::string_view message);
  ImapStatus noop();
  // LOGOUT, then closes. A server that hangs up after its BYE is fine.
  ImapStatus logout();

  // Untagged responses the last command did not ask for: EXISTS, EXPUNGE, FETCH of other
  // messages or without a UID, BYE, alerts. Emptied when the next command starts.
  const std::vector<Response>& unsolicited() const { return unsolicited_; }

  // True after a failure that left the stream unusable (I/O, TLS, closed, garbage from the
  // server); every later command then fails at once with "connection lost".
  bool broken() const { return broken_; }
  void close();

  // Sees every command line sent, without its line end; LOGIN arguments are masked.
  void set_trace(std::function<void(std::string_view)> trace) { trace_ = std::move(trace); }

 private:
  // Decides about each untagged response of a command: Keep keeps it for the command (it
  // counts against the command's byte budget), Used means it was dealt with at once.
  enum class Take { Unsolicited, Keep, Used };
  using UntaggedSink = std::function<Take(Response&)>;

  std::string next_tag();
  ImapStatus send_line(const std::string& tag, std::string_view text, bool mask_login = false);
  ImapResult<Response> read_response();
  void begin_command();
  void end_command();
  ImapStatus settle();
  ImapResult<StatusText> exchange(std::string_view text, const UntaggedSink& sink, bool mask_login = false);
  ImapResult<StatusText> exchange_parts(const std::vector<std::string>& parts, const UntaggedSink& sink);
  ImapResult<StatusText> await_completion(const std::string& tag, const UntaggedSink& sink);
  static ImapResult<StatusText> completion(StatusText st);
  ImapResult<std::vector<std::uint32_t>> search_exchange(const std::vector<std::string>& parts);
  ImapResult<MailboxStatus> open_mailbox(ImapResult<std::string> text);
  // The FETCH answers of one command, merged per message: those about the set (by UID or by
  // sequence number) are the command's, the others are kept as unsolicited.
  ImapResult<std::vector<FetchData>> fetch_exchange(ImapResult<std::string> text, const SequenceSet& set, bool by_uid);
  void keep_unsolicited(FetchData&& f);
  ImapStatus simple(ImapResult<std::string> text);
  ImapFailure broke(ImapFailure f);
  ImapFailure from_net(const net::NetError& e, bool handshake = false);

  std::unique_ptr<ImapTransport> transport_;
  SessionOptions options_;
  ResponseParser parser_;
  std::uint32_t tag_counter_ = 0;
  std::vector<std::string> capabilities_;
  std::vector<Response> unsolicited_;
  std::deque<std::string> outstanding_;  // tags sent with send_command, answers not read yet
  std::vector<std::pair<std::string, StatusText>> completed_early_;  // of outstanding commands
  std::function<void(std::string_view)> trace_;
  bool broken_ = false;
  // The command under way: when it started, bytes read, responses seen and kept.
  std::chrono::steady_clock::time_point command_start_{};
  bool in_command_ = false;
  std::size_t command_received_ = 0;
  std::size_t command_untagged_ = 0;
  std::size_t command_kept_ = 0;
  std::optional<net::Millis> normal_read_timeout_;  // once logged in
  bool read_timeout_shortened_ = false;
  bool preauth_ = false;
};

// --- the login sequence ---

struct LoginRequest {
  std::string host;       // for TLS errors and certificate checks
  bool starttls = false;  // plain connection that must be upgraded first (port 143)
  std::string user;
  std::string password;
};

// Over a connected transport (plain when starttls, else already TLS): greeting, STARTTLS
// when asked, LOGIN, CAPABILITY. Failures come back as finished error records.
Result<ImapSession> login_session(std::unique_ptr<ImapTransport> transport, const LoginRequest& request,
                                  SessionOptions options = {});

struct ConnectRequest {
  std::string host;
  std::uint16_t port = 993;  // 143 means STARTTLS; every other port is TLS from the first byte
  std::string user;
  std::string password;
  net::Timeouts timeouts;
  net::TlsConfig tls;
  SessionOptions session;  // its read time-out after login is taken from `timeouts`
};

// Connects over the network and logs in: the whole start of every IMAP conversation. Greeting,
// TLS and LOGIN must be done within timeouts.until_login of the connect.
Result<ImapSession> connect_session(const ConnectRequest& request);

}  // namespace vrel::imap
