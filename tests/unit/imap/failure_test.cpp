#include <gtest/gtest.h>

#include "imap/failure.h"

using namespace vrel;
using namespace vrel::imap;

namespace {
const std::string kOffline(OFFLINE_MESSAGE);
const std::string kLogin = "Inloggningen misslyckades. E-postadressen eller lösenordet stämmer inte.";
Failure net_failure(std::string diag) { return {"Connection reset by peer", std::move(diag)}; }
}  // namespace

TEST(ImapErrors, ErrorRecordTexts) {
  struct Row {
    ImapFailure failure;
    ErrorKind kind;
    std::string message;
  };
  const std::vector<Row> rows = {
      {ImapFailure::io(net_failure("reading: ConnectionReset")), ErrorKind::Offline, kOffline},
      {ImapFailure::connection_lost(), ErrorKind::Offline, kOffline},
      {ImapFailure::tls(net_failure("x")), ErrorKind::Offline, kOffline},
      {ImapFailure::no("Mailbox doesn't exist: Gone"), ErrorKind::Other,
       "E-postservern svarade med ett fel (No Response: Mailbox doesn't exist: Gone)."},
      {ImapFailure::no(""), ErrorKind::Other, "E-postservern svarade med ett fel (No Response: no explanation given)."},
      {ImapFailure::bad("Error in IMAP command"), ErrorKind::Other,
       "E-postservern svarade med ett fel (Bad Response: Error in IMAP command)."},
      {ImapFailure::parse(), ErrorKind::Other, "E-postservern svarade med ett fel (Unable to parse status response)."},
      {ImapFailure::unexpected(), ErrorKind::Other,
       "E-postservern svarade med ett fel (Encountered unexpected parse response)."},
      {ImapFailure::utf8(), ErrorKind::Other, "E-postservern svarade med ett fel (Unable to parse data as UTF-8 text)."},
      {ImapFailure::invalid_char('\n'), ErrorKind::Other,
       "E-postservern svarade med ett fel (Invalid character in input: \n)."},
      {ImapFailure::append(), ErrorKind::Other, "E-postservern svarade med ett fel (Could not append mail to mailbox)."},
      // The program's own limits are told in Swedish.
      {ImapFailure::too_much(), ErrorKind::Other,
       "E-postservern svarade med ett fel (servern skickade mer data än Vrel tar emot för ett kommando)."},
      {ImapFailure::too_large(), ErrorKind::Offline, kOffline},
  };
  for (const auto& r : rows) {
    AppError e = imap_error_record(r.failure);
    EXPECT_EQ(e.kind, r.kind) << r.message;
    EXPECT_EQ(e.message, r.message);
  }
}

TEST(ImapErrors, LoginErrorRefusalIsAuthElseErrorRecord) {
  EXPECT_EQ(login_error(ImapFailure::no("Authentication failed.")), AppError::auth(kLogin));
  EXPECT_EQ(login_error(ImapFailure::bad("x")), AppError::auth(kLogin));
  EXPECT_EQ(login_error(ImapFailure::connection_lost()), AppError::offline(kOffline));
  EXPECT_EQ(login_error(ImapFailure::invalid_char('\r')).message,
            "E-postservern svarade med ett fel (Invalid character in input: \r).");
}

TEST(ImapErrors, TlsErrorOfStarttls) {
  // A refused STARTTLS is unreachable, whatever the server said.
  EXPECT_EQ(imap_tls_error("imap.example.se", ImapFailure::no("nope")), AppError::offline(kOffline));
  EXPECT_EQ(imap_tls_error("imap.example.se", ImapFailure::io(net_failure("writing: BrokenPipe"))),
            AppError::offline(kOffline));
  // A refused certificate names the host and the cause.
  AppError cert = imap_tls_error("imap.example.se",
                                 ImapFailure::tls_handshake({"certificate verify failed", "handshake: verify"}));
  EXPECT_EQ(cert.kind, ErrorKind::Other);
  EXPECT_NE(cert.message.find("imap.example.se"), std::string::npos);
  EXPECT_TRUE(cert.message.ends_with("(Teknisk orsak: certificate verify failed)"));
  // A handshake that timed out is a network failure.
  EXPECT_EQ(imap_tls_error("h", ImapFailure::tls_handshake({"timed out", "handshake: TimedOut"})),
            AppError::offline(kOffline));
  EXPECT_EQ(imap_tls_error("h", ImapFailure::tls_setup({"no context", "ctx"})), AppError::other("TLS-fel: no context"));
}
