/*
 * Checks how failure texts become user-facing errors and how the small text helpers treat their
 * edge cases, by comparing results with literal strings. Error values go from a constructor
 * function through the JSON writer, or from a list of TLS reasons to a kind and a message. The
 * tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include "core/app_error.h"
#include "util/text.h"

using namespace vrel;

TEST(IsNetworkError, MatchesKindWordsCaseSensitivelyAnywhere) {
  struct Case {
    const char* text;
    bool expected;
  } cases[] = {
      {"Io(Custom { kind: TimedOut, error: \"read timed out after 20 s\" })", true},
      {"ConnectionReset", true},
      {"x ConnectionAborted y", true},
      {"ConnectionRefused", true},
      {"UnexpectedEof", true},
      {"BrokenPipe", true},
      {"NotConnected", true},
      {"WouldBlock", true},
      {"NetworkUnreachable", true},
      {"HostUnreachable", true},
      {"NetworkDown", true},
      {"timed out", false},
      {"Timed Out", false},
      {"connectionreset", false},
      {"certificate verify failed", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_network_error(c.text), c.expected) << c.text;
}

TEST(AppErrorJson, KindComesBeforeMessage) {
  EXPECT_EQ(write_app_error(AppError::auth("Nej.")).dump(), R"({"kind":"auth","message":"Nej."})");
  EXPECT_EQ(write_app_error(storage_error("")).dump(),
            R"({"kind":"other","message":"Internt fel i den lokala lagringen ()."})");
  EXPECT_EQ(write_app_error(offline_error()).dump(),
            std::string(R"({"kind":"offline","message":")") + std::string(OFFLINE_MESSAGE) + "\"}");
  // The size counts UTF-8 bytes, not letters, so rewording the message means changing this number
  // too.
  EXPECT_EQ(OFFLINE_MESSAGE.size(), 95u);
}

TEST(UserErrorFromTls, NetworkFailureIsOfflineOtherwiseExplainsWithHost) {
  // Only the second reason names a network kind, so looking at the first one alone would give the
  // wrong result.
  auto off = user_error_from_tls("imap.example.test", {"certificate is fine", "Io(ConnectionReset)"});
  EXPECT_EQ(off.kind, ErrorKind::Offline);
  EXPECT_EQ(off.message, OFFLINE_MESSAGE);

  auto refused = user_error_from_tls("imap.example.test", {"certificate has expired", "code 10: certificate has expired"});
  EXPECT_EQ(refused.kind, ErrorKind::Other);
  EXPECT_NE(refused.message.find("e-postservern imap.example.test,"), std::string::npos);
  // The second reason contains the first, and the message ends with the shared text just once.
  std::string tail = "(Teknisk orsak: certificate has expired)";
  // Without this stop, a shorter message would make the subtraction below wrap round and substr
  // throw.
  ASSERT_GE(refused.message.size(), tail.size());
  EXPECT_EQ(refused.message.substr(refused.message.size() - tail.size()), tail);
}

TEST(Trim, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  EXPECT_EQ(trim("  a b \t\n"), "a b");
  EXPECT_EQ(trim("\xC2\xA0" "x" "\xE3\x80\x80"), "x");   // no-break space, ideographic space
  EXPECT_EQ(trim("\xE2\x80\x8B" "x"), "\xE2\x80\x8B" "x");  // zero-width space is not white space
  EXPECT_EQ(trim("   "), "");
  EXPECT_EQ(ascii_lower("ÅB"), "Åb");
}

TEST(LfLineEnds, EveryLineEndBecomesOneLf) {
  EXPECT_EQ(lf_line_ends("a\r\nb\r\n\r\nc"), "a\nb\n\nc");
  EXPECT_EQ(lf_line_ends("a\rb\r"), "a\nb\n");       // a lone CR, also at the very end
  // The first CR stands alone and CR LF counts as one, hence two LFs and not three.
  EXPECT_EQ(lf_line_ends("a\r\r\nb"), "a\n\nb");     // CR before CR LF: two line ends
  EXPECT_EQ(lf_line_ends("a\nb\n"), "a\nb\n");        // LF text stays as it is
}
