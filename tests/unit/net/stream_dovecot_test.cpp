// The stream against the real test Dovecot (run under tests/support/with-services).
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "core/app_error.h"
#include "mailserver_helpers.h"
#include "net/stream.h"

namespace vrel::net {
namespace {

using namespace std::chrono_literals;

// Reads lines up to the tagged answer; returns everything read.
std::string until_tagged(Stream& s, const std::string& tag) {
  std::string all;
  for (;;) {
    auto line = s.read_line();
    // A failed read ends the loop and becomes part of the text, so a caller looking for "a1 OK"
    // fails instead of waiting on.
    if (!line) return all + "<error: " + line.error().diagnostic + ">";
    all += *line + "\n";
    // Only a match at the start of the line counts, and the blank keeps tag "a1" from matching a
    // line tagged "a10".
    if (line->rfind(tag + " ", 0) == 0) return all;
  }
}

TEST(StreamDovecot, ImplicitTlsPortLogsIn) {
  VREL_REQUIRE_MAILSERVER(env);
  auto s = Stream::connect_tls(env.host, env.tls_port, Timeouts{});
  ASSERT_TRUE(s.ok()) << s.error().diagnostic;
  EXPECT_TRUE(s->is_tls());
  auto greeting = s->read_line();
  ASSERT_TRUE(greeting.ok()) << greeting.error().diagnostic;
  EXPECT_EQ(greeting->rfind("* OK", 0), 0u) << *greeting;
  ASSERT_TRUE(s->write_all("a1 LOGIN \"" + env.user + "\" \"" + env.password + "\"\r\n").ok());
  EXPECT_NE(until_tagged(*s, "a1").find("a1 OK"), std::string::npos);
  // The read limit can be changed on an open stream; after login the longer one applies.
  s->set_read_timeout(Timeouts{}.read_after_login);
  ASSERT_TRUE(s->write_all("a2 LOGOUT\r\n").ok());
  EXPECT_NE(until_tagged(*s, "a2").find("a2 OK"), std::string::npos);
}

TEST(StreamDovecot, StartTlsOnPort143UpgradesTheSameConnection) {
  VREL_REQUIRE_MAILSERVER(env);
  auto s = Stream::connect(env.host, env.starttls_port, Timeouts{});
  ASSERT_TRUE(s.ok()) << s.error().diagnostic;
  ASSERT_TRUE(s->read_line().ok());
  ASSERT_TRUE(s->write_all("a1 STARTTLS\r\n").ok());
  // The answer has to be read to its end before start_tls, because what the server sends next
  // belongs to the handshake.
  ASSERT_NE(until_tagged(*s, "a1").find("a1 OK"), std::string::npos);
  // The upgrade happens inside the same Stream, so the reads and writes below go on through s, now
  // encrypted.
  auto t = s->start_tls(env.host);
  ASSERT_TRUE(t.ok()) << t.error().diagnostic;
  // Dovecot refuses a plaintext LOGIN on this port, so a login that works proves the upgrade.
  ASSERT_TRUE(s->write_all("a1 LOGIN \"" + env.quote_user + "\" \"q\\\"uo\\\\te pw\"\r\n").ok());
  // The tag a1 is used twice. That works because the STARTTLS answer has already been read, so the
  // next line tagged a1 can only answer the login.
  EXPECT_NE(until_tagged(*s, "a1").find("a1 OK"), std::string::npos);
}

TEST(StreamDovecot, CertificateForAnotherNameIsRefused) {
  VREL_REQUIRE_MAILSERVER(env);
  // Same port as in the login test, but reached by an address the certificate does not cover, so
  // the name check alone decides.
  auto s = Stream::connect_tls(env.wrong_name_host, env.tls_port, Timeouts{});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, NetErrorKind::TlsHandshake);
  // The person reads Swedish; the diagnostic keeps OpenSSL's words.
  EXPECT_EQ(s.error().message, "serverns certifikat gäller inte för den här IP-adressen");
  EXPECT_NE(s.error().diagnostic.find("IP address mismatch"), std::string::npos);
  // A certificate fault must not count as being offline, or the person would be told to check the
  // network instead of the server name.
  EXPECT_FALSE(is_network_error(s.error().diagnostic));
  AppError e = user_error_from_tls(env.wrong_name_host, s.error());
  EXPECT_EQ(e.kind, ErrorKind::Other);
  EXPECT_NE(e.message.find(env.wrong_name_host), std::string::npos);
  EXPECT_TRUE(e.message.ends_with("(Teknisk orsak: serverns certifikat gäller inte för den här IP-adressen)"))
      << e.message;
}

TEST(StreamDovecot, PlainPortAnsweringATlsHelloFailsTheHandshake) {
  VREL_REQUIRE_MAILSERVER(env);
  // This port starts in plain text and expects STARTTLS, so what comes back to the TLS hello is
  // not a TLS record.
  auto s = Stream::connect_tls(env.host, env.starttls_port, Timeouts{});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, NetErrorKind::TlsHandshake);
  EXPECT_EQ(user_error_from_tls(env.host, s.error()).kind, ErrorKind::Other) << s.error().diagnostic;
  EXPECT_EQ(s.error().message, "servern svarar inte med en krypterad anslutning på den här porten")
      << s.error().diagnostic;
}

TEST(StreamDovecot, RefusedPortOnTheServerAddressIsOffline) {
  VREL_REQUIRE_MAILSERVER(env);
  // Nothing is expected to listen on port 9 of the server's address, so the connect is turned down
  // at once rather than timing out.
  auto s = Stream::connect(env.host, 9, Timeouts{});
  ASSERT_FALSE(s.ok());
  EXPECT_NE(s.error().diagnostic.find("ConnectionRefused"), std::string::npos) << s.error().diagnostic;
  EXPECT_TRUE(is_network_error(s.error().diagnostic));
}

// Trust comes from SSL_CERT_FILE; without the test CA there, the extra root alone must do.
class TrustSwap {
 public:
  // Copies the old value before setting the new one, because the pointer from getenv may no longer
  // hold after setenv.
  explicit TrustSwap(const char* file) {
    if (const char* old = std::getenv("SSL_CERT_FILE")) old_ = old;
    setenv("SSL_CERT_FILE", file, 1);
  }
  // Runs also when an ASSERT leaves the test early, so later tests in the same program get their
  // trust settings back.
  ~TrustSwap() {
    if (old_) setenv("SSL_CERT_FILE", old_->c_str(), 1);
    else unsetenv("SSL_CERT_FILE");
  }

 private:
  // Empty when the variable was not set at all; the destructor then removes it instead of leaving
  // it set to an empty string.
  std::optional<std::string> old_;
};

TEST(StreamDovecot, ServerTrustedOnlyThroughTheExtraRoot) {
  VREL_REQUIRE_MAILSERVER(env);
  // Has to be a named variable: a temporary would put the old value back before the first connect.
  TrustSwap system_roots_only("/etc/ssl/certs/ca-certificates.crt");

  // The control: with the default TlsConfig the connection must fail here, otherwise the success
  // below would prove nothing about the extra root.
  auto refused = Stream::connect_tls(env.host, env.tls_port, Timeouts{});
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message, "serverns certifikat är utfärdat av någon som datorn inte litar på");
  EXPECT_NE(refused.error().diagnostic.find("unable to get local issuer certificate"), std::string::npos);

  // The environment is still swapped, so env.ca_file is the only thing that differs from the
  // refused attempt.
  auto accepted = Stream::connect_tls(env.host, env.tls_port, Timeouts{}, TlsConfig{env.ca_file});
  ASSERT_TRUE(accepted.ok()) << accepted.error().diagnostic;
  EXPECT_TRUE(accepted->read_line().ok());
}

}  // namespace
}  // namespace vrel::net
