#pragma once
// A scripted loopback server for faults that real servers do not produce on demand.
// Protocol-neutral: a script of lines to expect and bytes to send, one script per accepted
// connection. Everything received is recorded so tests can assert the exact commands.
//
//   FakeServer server;                          // plain; FakeServer(FakeServer::Tls) for TLS
//   server.on_connection()
//       .send_line("* OK ready")
//       .expect_line("a1 STARTTLS")
//       .send("a1 OK go\r\n* OK injected\r\n")  // extra bytes right after a reply
//       .start_tls()
//       .expect_line("a1 LOGIN \"u\" \"p\"")
//       .respond([](const std::string& line) { return line.substr(0, 2) + " NO nope\r\n"; })
//       .close();                               // or reset(), stall(), read_until_close()
//   server.start();
//   ... connect to server.host():server.port(); for TLS trust FakeServer::ca_file() ...
//   server.wait_done();
//   EXPECT_EQ(server.lines(), (std::vector<std::string>{"a1 STARTTLS", ...}));
//   EXPECT_TRUE(server.errors().empty());
//
// A connection beyond the scripted ones is accepted, recorded and closed at once. When a
// script ends the connection is closed (orderly), unless the last step says otherwise.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace vrel::test {

class FakeScript {
 public:
  using Responder = std::function<std::string(const std::string& line)>;

  FakeScript& send(std::string bytes);            // raw bytes, as they are
  FakeScript& send_line(const std::string& line);  // line + CRLF
  FakeScript& expect_line(std::string line);       // next line must be exactly this (CRLF stripped)
  FakeScript& expect_prefix(std::string prefix);   // next line must start with this
  FakeScript& read_line();                         // next line, whatever it is
  FakeScript& read_bytes(size_t n);                // n raw bytes (a literal), recorded as one entry
  FakeScript& respond(Responder fn);               // reads a line, sends fn(line)
  FakeScript& start_tls();                         // TLS handshake as the server, on this connection
  FakeScript& pause(std::chrono::milliseconds ms);  // waits, then goes on
  FakeScript& close();                             // orderly close (the client sees end of stream)
  FakeScript& reset();                             // abortive close (RST: the client sees a reset)
  FakeScript& stall();                             // answers nothing more, keeps the connection open
  FakeScript& read_until_close();                  // records lines until the client closes

  struct Step;
  std::vector<std::shared_ptr<Step>> steps;
};

class FakeServer {
 public:
  enum Mode { Plain, Tls };  // Tls: handshake right after accept (like port 993 / 465)

  explicit FakeServer(Mode mode = Plain);
  ~FakeServer();  // stops the server and joins every connection
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // Appends the script of the next connection (scripts are used in accept order).
  FakeScript& on_connection();
  void start();

  // Listens on 127.0.0.1 and, on the same port, on ::1 (where "localhost" may resolve first).
  std::string host() const { return "127.0.0.1"; }
  uint16_t port() const { return port_; }

  // Waits until every scripted connection has finished its script (false on time-out).
  bool wait_done(std::chrono::milliseconds limit = std::chrono::seconds(10));

  // Everything received, across connections in accept order: lines without CRLF and
  // read_bytes() chunks. lines(i) is connection i only.
  std::vector<std::string> lines() const;
  std::vector<std::string> lines(size_t connection) const;
  std::vector<std::string> errors() const;  // script mismatches, I/O failures
  size_t accepted() const;
  std::string sni(size_t connection) const;  // server name the client sent, "" when none

  // Trust material of the TLS mode: the CA that signed the server certificate (which names
  // localhost, 127.0.0.1 and ::1). Taken from the test servers' folder when set, else made once.
  static std::string ca_file();
  static std::string tls_dir();

  struct State;  // implementation detail, shared with the connection threads

 private:
  std::shared_ptr<State> st_;
  uint16_t port_ = 0;
};

}  // namespace vrel::test
