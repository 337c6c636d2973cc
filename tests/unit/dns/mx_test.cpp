// The MX lookup: reading the resolver configuration, building the query, reading replies, and
// the order in which name servers are asked, against fake name servers on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <mutex>
#include <random>
#include <thread>

#include "dns/mx.h"
#include "temp_dir.h"

namespace vrel::dns {
namespace {

using namespace std::chrono_literals;

// --- building replies ---

std::string name_bytes(const std::string& name) {
  // Writes each label behind a length byte and closes with a zero byte: "example.se" becomes 7
  // "example" 2 "se" 0, 12 bytes in all. An empty name gives just the zero byte, which is the DNS
  // root. Label lengths are not checked here, so callers keep them within 63.
  std::string out;
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    out += static_cast<char>(dot - start);
    out += name.substr(start, dot - start);
    start = dot + 1;
  }
  out += '\0';
  return out;
}

// High byte first, as DNS wants it. The braces build the string from two characters, so a zero
// byte is kept: u16(15) is 00 0F.
std::string u16(uint16_t v) { return {static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)}; }

struct Mx {
  uint16_t pref;
  std::string exchange_bytes;  // already encoded
};

Mx mx(uint16_t pref, const std::string& name) { return {pref, name_bytes(name)}; }

// A reply to `query` (whose question it repeats) with the given answers.
std::string reply(const std::string& query, std::vector<Mx> answers, int rcode = 0, bool qr = true,
                  int id_delta = 0) {
  // The casts to unsigned char stop bytes from 0x80 up from being sign-extended into the other
  // half. A nonzero id_delta makes a reply to some other query: 0x1234 with 1 becomes 0x1235.
  uint16_t id = static_cast<uint16_t>(((static_cast<unsigned char>(query[0]) << 8) | static_cast<unsigned char>(query[1])) + id_delta);
  std::string r = u16(id);
  // The top bit marks a reply, and clearing it makes the message look like a query. The lowest bit
  // repeats "recursion desired".
  r += static_cast<char>((qr ? 0x80 : 0x00) | 0x01);
  // "Recursion available" plus the result code, which has to fit the low four bits.
  r += static_cast<char>(0x80 | rcode);
  r += u16(1) + u16(static_cast<uint16_t>(answers.size())) + u16(0) + u16(0);
  // The query must hold at least its 12-byte header, or substr throws. The name therefore starts
  // at offset 12, which the owner pointers below rely on.
  r += query.substr(12);  // the question
  for (const auto& a : answers) {
    r += "\xC0\x0C";  // owner: pointer to the question name
    // Type 15 is MX and class 1 is IN; the TTL 0x0E10 is 3600 seconds. The explicit length is
    // needed because the literal starts with NUL bytes.
    r += u16(15) + u16(1) + std::string("\0\0\x0e\x10", 4);
    // The data length covers the two preference bytes and the name: for "mx.example.se" that is 2
    // + 15 = 17.
    r += u16(static_cast<uint16_t>(2 + a.exchange_bytes.size())) + u16(a.pref) + a.exchange_bytes;
  }
  return r;
}

// --- a fake name server ---

using Responder = std::function<std::optional<std::string>(const std::string& query)>;

// A UDP server on its own thread that hands each datagram to the responder and sends back what it
// returns. The responder runs on that thread, so state it shares with a test needs its own
// synchronisation.
class FakeDns {
 public:
  // Port 0 lets the kernel choose a port, which getsockname then reads back. The caller must check
  // bound(), since a failed bind is only recorded and no thread is started.
  FakeDns(const std::string& addr, uint16_t port, Responder responder) : responder_(std::move(responder)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (bound_) thread_ = std::thread([this] { loop(); });
  }
  // The descriptor is closed only after the thread has ended, so the loop cannot poll a closed
  // one. Joining waits for at most one poll period plus a responder still at work.
  ~FakeDns() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  bool bound() const { return bound_; }
  uint16_t port() const { return port_; }
  int queries() const { return queries_; }
  std::string last_query() {
    std::lock_guard l(mu_);
    return last_;
  }

 private:
  void loop() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms limit lets the loop notice stop_ even when no datagram comes.
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[4096];
      sockaddr_storage from{};
      socklen_t len = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
      if (n <= 0) continue;
      std::string q(buf, static_cast<size_t>(n));
      {
        // The query is stored and counted before the reply goes out. A test whose lookup returned
        // thanks to that reply can therefore rely on last_query() and queries() including it.
        std::lock_guard l(mu_);
        last_ = q;
      }
      ++queries_;
      // An empty optional sends nothing, which the client sees as a lost datagram.
      if (auto r = responder_(q)) ::sendto(fd_, r->data(), r->size(), 0, reinterpret_cast<sockaddr*>(&from), len);
    }
  }

  int fd_ = -1;
  bool bound_ = false;
  uint16_t port_ = 0;
  Responder responder_;
  std::atomic<bool> stop_{false};
  std::atomic<int> queries_{0};
  std::mutex mu_;
  std::string last_;
  std::thread thread_;
};

// Queries are still received and counted, so a test can tell "asked but silent" from "not asked".
const Responder kSilent = [](const std::string&) { return std::nullopt; };

// Up to four fake servers on 127.R.R.1..4 sharing one port, and a resolv.conf naming them.
class DnsSetup {
 public:
  explicit DnsSetup(std::vector<Responder> responders) {
    std::random_device rd;
    for (int attempt = 0; attempt < 20 && servers_.empty(); ++attempt) {
      std::string net = "127." + std::to_string(rd() % 200 + 30) + "." + std::to_string(rd() % 250 + 1) + ".";
      uint16_t port = 0;
      std::vector<std::unique_ptr<FakeDns>> made;
      bool ok = true;
      for (size_t i = 0; i < responders.size(); ++i) {
        // The first server binds port 0 and the others must get the port it was given, because the
        // options hold one port for all servers. If one bind fails, the servers made so far are
        // dropped and another network is tried, up to 20 times.
        auto s = std::make_unique<FakeDns>(net + std::to_string(i + 1), port, responders[i]);
        if (!s->bound()) {
          ok = false;
          break;
        }
        port = s->port();
        made.push_back(std::move(s));
      }
      if (!ok) continue;
      servers_ = std::move(made);
      options_.port = port;
      std::string conf = "# test resolver\n";
      for (size_t i = 0; i < servers_.size(); ++i) conf += "nameserver " + net + std::to_string(i + 1) + "\n";
      write_conf(conf);
    }
    // Long enough that a fake server's answer never misses it on a busy machine; the
    // silent-server test shortens it.
    options_.timeout = 1000ms;
  }
  void set_timeout(std::chrono::milliseconds t) { options_.timeout = t; }
  void write_conf(const std::string& text) {
    options_.resolv_conf = (dir_.path() / "resolv.conf").string();
    // The temporary stream is closed at the end of the statement, so the text is on disk before a
    // lookup reads it.
    std::ofstream(options_.resolv_conf) << text;
  }
  const MxOptions& options() const { return options_; }
  FakeDns& server(size_t i) { return *servers_.at(i); }

 private:
  test::TempDir dir_;
  std::vector<std::unique_ptr<FakeDns>> servers_;
  MxOptions options_;
};

// --- tests ---

TEST(MxConfig, NameServerLines) {
  const std::string conf =
      "# generated\n"
      "; nameserver 9.9.9.9\n"
      "#nameserver 8.8.8.8\n"
      "search example.se\n"
      "   nameserver    192.0.2.1   \n"
      "nameserver dns.example.se\n"
      "nameserver fe80::1%eth0\n"
      "nameserver\t2001:db8::53\n"
      "nameservers 192.0.2.9\n"
      "NAMESERVER 192.0.2.8\n"
      "nameserver 192.0.2.300\n"
      "options ndots:2\n"
      "nameserver 192.0.2.2";
  EXPECT_EQ(read_nameservers(conf),
            (std::vector<std::string>{"192.0.2.1", "fe80::1", "2001:db8::53", "192.0.2.2"}));
  EXPECT_TRUE(read_nameservers("").empty());
}

TEST(MxQuery, BytesOfTheQuery) {
  auto q = build_mx_query("Exempel.se..", 0xBEEF);
  ASSERT_TRUE(q);
  // 12 header bytes, 12 for the name and 4 for type and class make 28; the length is given because
  // the literal contains NULs. Both trailing dots are gone, while the capital E is kept.
  EXPECT_EQ(*q, std::string("\xBE\xEF\x01\x00\x00\x01\x00\x00\x00\x00\x00\x00"
                            "\x07" "Exempel" "\x02" "se" "\x00" "\x00\x0f\x00\x01", 28));
  // Refused are an empty label inside the name, an empty name and a 64-byte label; 63 bytes is the
  // longest a label may be.
  EXPECT_FALSE(build_mx_query("a..se", 1));
  EXPECT_FALSE(build_mx_query("", 1));
  EXPECT_FALSE(build_mx_query(std::string(64, 'a') + ".se", 1));
  EXPECT_TRUE(build_mx_query(std::string(63, 'a') + ".se", 1));
}

TEST(MxReply, ReadingTable) {
  const std::string q = *build_mx_query("example.se", 0x1234);
  // A name that is a pointer to itself, right after the question.
  std::string loop_reply = reply(q, {});
  loop_reply[7] = 1;  // ANCOUNT 1
  // With "example.se" the record starts at 12 + 12 + 4 = 28, so the bytes C0 1C placed at offset
  // 28 point at themselves. Following them without a limit would not end.
  size_t self = loop_reply.size();
  loop_reply += std::string("\xC0", 1) + static_cast<char>(self);
  loop_reply += u16(15) + u16(1) + std::string(4, '\0') + u16(4) + u16(10) + "\xC0\x0C";

  std::string cut = reply(q, {mx(10, "mx.example.se")});
  // The data length still says 17, so the record now runs past the end of the message.
  cut.resize(cut.size() - 5);

  std::string header_only("\x12\x34\x81\x80\0\0\0\0\0\0\0\0", 12);
  struct Case {
    const char* name;
    std::string reply;
    // An empty list and no value mean different things: the first is an answer saying there are no
    // exchanges, the second a reply that cannot be used. The lookup tests below depend on that
    // difference.
    std::optional<std::vector<std::string>> want;
  };
  const std::vector<Case> cases = {
      {"preference order, stable", reply(q, {mx(20, "a.example.se"), mx(10, "b.example.se"), mx(10, "c.example.se")}),
       std::vector<std::string>{"b.example.se", "c.example.se", "a.example.se"}},
      {"root exchange left out", reply(q, {mx(5, ""), mx(10, "MX1.Example.SE")}), std::vector<std::string>{"mx1.example.se"}},
      {"no answers", reply(q, {}), std::vector<std::string>{}},
      {"twelve bytes", header_only, std::vector<std::string>{}},
      {"name error", reply(q, {mx(10, "x.se")}, 3), std::vector<std::string>{}},
      {"server failure", reply(q, {mx(10, "x.se")}, 2), std::nullopt},
      {"other id", reply(q, {mx(10, "x.se")}, 0, true, 1), std::nullopt},
      {"QR clear", reply(q, {mx(10, "x.se")}, 0, false), std::nullopt},
      {"short", std::string("\x12\x34\x81", 3), std::nullopt},
      {"pointer loop", loop_reply, std::nullopt},
      {"cut record", cut, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_mx_reply(c.reply, 0x1234), c.want) << c.name;
}

TEST(MxReply, NamesWithPointersAndStepLimit) {
  std::string m = std::string(12, '\0') + name_bytes("mail.example.se") + "\x03" "mx1" "\xC0\x11";
  // "mail.example.se" fills offsets 12 to 28, so the name read here starts at 29. Its pointer C0
  // 11 leads to offset 17, past the five bytes of "mail", and so adds "example.se".
  auto n = read_dns_name(m, 12 + 17);
  ASSERT_TRUE(n);
  EXPECT_EQ(n->first, "mx1.example.se");
  EXPECT_EQ(n->second, m.size());  // just past the first pointer

  std::string labels;
  for (int i = 0; i < 63; ++i) labels += "\x01x";
  EXPECT_TRUE(read_dns_name(labels + std::string(1, '\0'), 0));
  // A 64th label is refused although the whole name is only 129 bytes, so the limit is on steps
  // and not on length.
  EXPECT_FALSE(read_dns_name(labels + "\x01x" + std::string(1, '\0'), 0));
  auto bad = read_dns_name(std::string("\x02\xff\xfe\x00", 4), 0);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->first, "\uFFFD\uFFFD");
  // An overlong form is no character: it must not put a full stop or a NUL into a label.
  auto overlong = read_dns_name(std::string("\x06" "a\xC0\xAE" "B\xC0\x80" "\x02se\x00", 11), 0);
  ASSERT_TRUE(overlong);
  // Each bad byte gives its own replacement character, two per overlong pair, and the capital B
  // comes out in lower case.
  EXPECT_EQ(overlong->first, "a\uFFFD\uFFFDb\uFFFD\uFFFD.se");
}

// Preferences rise as 10, 20 and so on, so the hosts come back in the order given. The list is
// captured by value because the responder outlives this call.
Responder answering(std::vector<std::string> hosts) {
  return [hosts](const std::string& q) -> std::optional<std::string> {
    std::vector<Mx> a;
    for (size_t i = 0; i < hosts.size(); ++i) a.push_back(mx(static_cast<uint16_t>(10 * (i + 1)), hosts[i]));
    return reply(q, a);
  };
}

TEST(MxLookup, AsksAtMostThreeServersAndResendsOnce) {
  // The fourth server would answer, so an empty result already shows that the lookup stopped
  // before it.
  DnsSetup dns({kSilent, kSilent, kSilent, answering({"mx.example.se"})});
  dns.set_timeout(200ms);
  EXPECT_TRUE(lookup_mx("example.se", dns.options()).empty());
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(dns.server(i).queries(), 2) << i;
  EXPECT_EQ(dns.server(3).queries(), 0);
}

TEST(MxLookup, ForeignRepliesMoveOnToTheNextServer) {
  // The first reply has an id 7 too high and the second has its reply bit clear. Both carry
  // "wrong.se", which would show up in the result if either were accepted.
  DnsSetup dns({[](const std::string& q) { return std::optional(reply(q, {mx(1, "wrong.se")}, 0, true, 7)); },
                [](const std::string& q) { return std::optional(reply(q, {mx(1, "wrong.se")}, 0, false)); },
                answering({"mx1.example.se", "mx2.example.se"})});
  EXPECT_EQ(lookup_mx("example.se.", dns.options()), (std::vector<std::string>{"mx1.example.se", "mx2.example.se"}));
  // One query each: a reply that cannot be used leads straight on, and only silence causes a
  // resend.
  EXPECT_EQ(dns.server(0).queries(), 1);
  EXPECT_EQ(dns.server(1).queries(), 1);
  // The query carries the name without its trailing dot.
  EXPECT_NE(dns.server(2).last_query().find(name_bytes("example.se")), std::string::npos);
}

TEST(MxLookup, NameErrorEndsTheLookupAndServerFailureDoesNot) {
  {
    // Code 3 says that the name does not exist, which settles the matter for all servers. Code 2
    // below only says that this server could not answer.
    DnsSetup dns({[](const std::string& q) { return std::optional(reply(q, {}, 3)); }, answering({"mx.example.se"})});
    EXPECT_TRUE(lookup_mx("example.se", dns.options()).empty());
    EXPECT_EQ(dns.server(1).queries(), 0);
  }
  {
    DnsSetup dns({[](const std::string& q) { return std::optional(reply(q, {}, 2)); }, answering({"mx.example.se"})});
    EXPECT_EQ(lookup_mx("example.se", dns.options()), std::vector<std::string>{"mx.example.se"});
  }
}

TEST(MxLookup, CompressionLoopIsRefusedAndTheNextServerAsked) {
  DnsSetup dns({[](const std::string& q) {
                  std::string r = reply(q, {});
                  r[7] = 1;
                  size_t self = r.size();
                  r += std::string("\xC0", 1) + static_cast<char>(self);
                  r += u16(15) + u16(1) + std::string(4, '\0') + u16(4) + u16(10) + "\xC0\x0C";
                  return std::optional(r);
                },
                answering({"mx.example.se"})});
  EXPECT_EQ(lookup_mx("example.se", dns.options()), std::vector<std::string>{"mx.example.se"});
}

TEST(MxLookup, SilentFirstAnswerOnResend) {
  // The responder is copied on its way into the server, so the counter is shared through a
  // pointer; it is atomic because the server thread changes it.
  auto first = std::make_shared<std::atomic<int>>(0);
  DnsSetup dns({[first](const std::string& q) -> std::optional<std::string> {
    if ((*first)++ == 0) return std::nullopt;  // the first datagram is lost
    return reply(q, {mx(10, "mx.example.se")});
  }});
  EXPECT_EQ(lookup_mx("example.se", dns.options()), std::vector<std::string>{"mx.example.se"});
  EXPECT_EQ(dns.server(0).queries(), 2);
}

TEST(MxLookup, QueryIdIsProcessIdXorTime) {
  DnsSetup dns({answering({"mx.example.se"})});
  // Only the low 16 bits survive: process id 0x11170 and time bits 0x00FF give 0x1118F, cut to
  // 0x118F.
  auto id_at = [](time_t t) { return static_cast<uint16_t>((static_cast<uint32_t>(getpid()) ^ (t & 0xFFFF)) & 0xFFFF); };
  time_t before = time(nullptr);
  ASSERT_EQ(lookup_mx("example.se", dns.options()).size(), 1u);
  time_t after = time(nullptr);
  std::string q = dns.server(0).last_query();
  uint16_t id = static_cast<uint16_t>((static_cast<unsigned char>(q[0]) << 8) | static_cast<unsigned char>(q[1]));
  // On a busy machine the lookup may span more than one change of the second.
  bool matches = false;
  for (time_t t = before; t <= after; ++t) matches = matches || id == id_at(t);
  EXPECT_TRUE(matches) << id << " not made in the " << (after - before + 1) << " s of the lookup";
}

TEST(MxLookup, NoConfigurationOrBadDomainGivesNothing) {
  DnsSetup dns({answering({"mx.example.se"})});
  // A copy, so the second lookup still has the working configuration and fails because of the
  // domain alone.
  MxOptions missing = dns.options();
  missing.resolv_conf = "/nonexistent/resolv.conf";
  EXPECT_TRUE(lookup_mx("example.se", missing).empty());
  EXPECT_TRUE(lookup_mx("bad..se", dns.options()).empty());
  EXPECT_EQ(dns.server(0).queries(), 0);
}

}  // namespace
}  // namespace vrel::dns
