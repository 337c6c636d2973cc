#pragma once
// The opening of a scripted SMTP server's conversation, for the tests that script one.
#include <string>

#include "fake_server_tcp.h"

namespace vrel::test {

// AUTH PLAIN of user@example.test with the password "pw".
inline const std::string kFakeSmtpAuthToken = "AHVzZXJAZXhhbXBsZS50ZXN0AHB3";  // \0user@example.test\0pw

// Greeting, EHLO, STARTTLS, the handshake and EHLO again; `after_tls` is the EHLO reply
// on the secure connection.
inline FakeScript& smtp_secured(FakeServer& server, const std::string& after_tls = "250-fake\r\n250 AUTH PLAIN LOGIN\r\n") {
  return server.on_connection()
      .send_line("220 fake ESMTP")
      .expect_prefix("EHLO ")
      .send("250-fake\r\n250-STARTTLS\r\n250 AUTH PLAIN LOGIN\r\n")
      .expect_line("STARTTLS")
      .send_line("220 go ahead")
      .start_tls()
      .expect_prefix("EHLO ")
      .send(after_tls);
}

// ... and user@example.test logged in with "pw".
inline FakeScript& smtp_logged_in(FakeServer& server) {
  return smtp_secured(server).expect_line("AUTH PLAIN " + kFakeSmtpAuthToken).send_line("235 ok");
}

}  // namespace vrel::test
