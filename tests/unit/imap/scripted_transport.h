#pragma once
// A transport that plays a server from a script: each command line the session writes must
// be the next expected one, and its reply is then queued for reading. Only for faults a real
// server will not produce on demand (forged plaintext, drops, odd answers).
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "imap/session.h"
#include "imap/transport.h"

namespace vrel::imap::test {

struct Exchange {
  std::string expect;  // bytes the client writes
  std::string reply;   // bytes queued after it
};

struct Wire {
  std::deque<Exchange> script;
  std::string inbox;                // bytes not yet read by the client
  std::string written;              // everything the client wrote
  std::vector<std::string> events;  // "C: <line>", "TLS", "timeout <ms>", "close", "wait"
  std::size_t chunk = 1 << 16;      // at most this many bytes per read
  std::optional<net::NetError> handshake_error;
  std::optional<net::NetError> read_error;  // instead of end of stream when the inbox is empty
  bool closed = false;
  // A slow server: the answer to a command comes once the next command has arrived, or else
  // after a round trip, which a read that finds nothing else to read pays and records as "wait".
  bool answer_when_next_arrives = false;
  std::string held;  // the answer of the last command, when held back
};

class ScriptedTransport final : public ImapTransport {
 public:
  explicit ScriptedTransport(std::shared_ptr<Wire> w) : w_(std::move(w)) {}

  net::NetResult<std::size_t> read_some(char* buf, std::size_t len) override {
    if (w_->closed) return net::NetError(net::NetErrorKind::Io, "closed", "reading: NotConnected");
    if (w_->inbox.empty() && !w_->held.empty()) {
      w_->events.push_back("wait");
      w_->inbox = std::exchange(w_->held, "");
    }
    if (w_->inbox.empty()) {
      if (w_->read_error) return *w_->read_error;
      return net::NetError(net::NetErrorKind::Closed, "connection closed", "reading: UnexpectedEof");
    }
    std::size_t n = std::min({len, w_->chunk, w_->inbox.size()});
    w_->inbox.copy(buf, n);
    w_->inbox.erase(0, n);
    return n;
  }

  net::NetStatus write_all(std::string_view data) override {
    if (w_->closed) return net::NetError(net::NetErrorKind::Io, "closed", "writing: BrokenPipe");
    w_->written.append(data);
    w_->events.push_back("C: " + std::string(data));
    if (w_->script.empty()) {
      ADD_FAILURE() << "unexpected write: " << data;
      return {};
    }
    Exchange next = std::move(w_->script.front());
    w_->script.pop_front();
    EXPECT_EQ(std::string(data), next.expect);
    if (w_->answer_when_next_arrives) {
      w_->inbox += std::exchange(w_->held, next.reply);
    } else {
      w_->inbox += next.reply;
    }
    return {};
  }

  net::NetStatus start_tls() override {
    w_->events.push_back("TLS");
    w_->inbox.clear();  // the contract: nothing sent before the handshake survives it
    if (w_->handshake_error) return *w_->handshake_error;
    return {};
  }

  void set_read_timeout(net::Millis t) override { w_->events.push_back("timeout " + std::to_string(t.count())); }
  void close() override {
    if (!w_->closed) w_->events.push_back("close");
    w_->closed = true;
  }

 private:
  std::shared_ptr<Wire> w_;
};

inline std::shared_ptr<Wire> wire(std::string greeting, std::vector<Exchange> script, std::size_t chunk = 1 << 16) {
  auto w = std::make_shared<Wire>();
  w->inbox = std::move(greeting);
  w->script.assign(script.begin(), script.end());
  w->chunk = chunk;
  return w;
}

// A session over a scripted wire; its tags start at a1, so the script covers only the commands
// under test.
struct ScriptedSession {
  std::shared_ptr<Wire> w;
  ImapSession s;
};
inline ScriptedSession scripted_session(std::vector<Exchange> script, SessionOptions options = {},
                                        std::size_t chunk = 1 << 16) {
  auto w = wire("", std::move(script), chunk);
  return {w, ImapSession(std::make_unique<ScriptedTransport>(w), options)};
}

}  // namespace vrel::imap::test
