// What a failed secure connection says to the person: Swedish for the failures people meet
// (a certificate the computer does not trust, a port without encryption), and for any other a
// code to look up instead of OpenSSL's English.
#include "net/tls_words.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

namespace vrel::net {
namespace {

TEST(TlsWords, CertificateFailures) {
  const std::pair<long, const char*> cases[] = {
      {X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY, "serverns certifikat är utfärdat av någon som datorn inte litar på"},
      {X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT, "serverns certifikat är självsignerat"},
      {X509_V_ERR_CERT_HAS_EXPIRED, "serverns certifikat har gått ut"},
      {X509_V_ERR_CERT_NOT_YET_VALID, "serverns certifikat gäller inte än (stämmer datorns klocka?)"},
      {X509_V_ERR_HOSTNAME_MISMATCH, "serverns certifikat gäller inte för det här servernamnet"},
      {X509_V_ERR_IP_ADDRESS_MISMATCH, "serverns certifikat gäller inte för den här IP-adressen"},
      {X509_V_ERR_CERT_CHAIN_TOO_LONG, "serverns certifikat godtogs inte (felkod 22)"},
  };
  for (const auto& [code, want] : cases) EXPECT_EQ(certificate_failure_text(code), want) << code;
}

TEST(TlsWords, ConnectionFailures) {
  const std::pair<unsigned long, const char*> cases[] = {
      {ERR_PACK(ERR_LIB_SSL, 0, SSL_R_WRONG_VERSION_NUMBER),
       "servern svarar inte med en krypterad anslutning på den här porten"},
      {ERR_PACK(ERR_LIB_SSL, 0, SSL_R_TLSV1_ALERT_PROTOCOL_VERSION),
       "servern kan bara en för gammal sorts krypterad anslutning"},
      {ERR_PACK(ERR_LIB_SSL, 0, SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE),
       "servern och Vrel har inget gemensamt sätt att kryptera"},
      {0, "den krypterade anslutningen misslyckades"},
      {ERR_PACK(ERR_LIB_SSL, 0, SSL_R_BAD_LENGTH), "den krypterade anslutningen misslyckades (felkod 0A00010F)"},
      {ERR_PACK(ERR_LIB_X509, 0, 1), nullptr},
  };
  for (const auto& [code, want] : cases) {
    std::string got = tls_failure_text(code);
    if (want) EXPECT_EQ(got, want) << std::hex << code;
    else EXPECT_TRUE(got.starts_with("den krypterade anslutningen misslyckades (felkod ")) << got;
  }
}

}  // namespace
}  // namespace vrel::net
