#include "net/tls_words.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <cstdio>

namespace vrel::net {

std::string certificate_failure_text(long verify_result) {
  switch (verify_result) {
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
      return "serverns certifikat är utfärdat av någon som datorn inte litar på";
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      return "serverns certifikat är självsignerat";
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return "serverns certifikat bygger på ett självsignerat certifikat som datorn inte litar på";
    case X509_V_ERR_CERT_HAS_EXPIRED:
      return "serverns certifikat har gått ut";
    case X509_V_ERR_CERT_NOT_YET_VALID:
      return "serverns certifikat gäller inte än (stämmer datorns klocka?)";
    case X509_V_ERR_CERT_REVOKED:
      return "serverns certifikat har dragits tillbaka";
    case X509_V_ERR_HOSTNAME_MISMATCH:
      return "serverns certifikat gäller inte för det här servernamnet";
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      return "serverns certifikat gäller inte för den här IP-adressen";
    case X509_V_ERR_INVALID_PURPOSE:
      return "serverns certifikat är inte gjort för en e-postserver";
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      return "signaturen på serverns certifikat stämmer inte";
    case X509_V_ERR_EE_KEY_TOO_SMALL:
    case X509_V_ERR_CA_KEY_TOO_SMALL:
    case X509_V_ERR_CA_MD_TOO_WEAK:
      return "serverns certifikat använder för svag kryptering";
    default:
      return "serverns certifikat godtogs inte (felkod " + std::to_string(verify_result) + ")";
  }
}

std::string tls_failure_text(unsigned long error) {
  if (error == 0) return "den krypterade anslutningen misslyckades";
  if (ERR_GET_LIB(error) == ERR_LIB_SSL) {
    switch (ERR_GET_REASON(error)) {
      case SSL_R_WRONG_VERSION_NUMBER:
      case SSL_R_PACKET_LENGTH_TOO_LONG:
      case SSL_R_HTTP_REQUEST:
        return "servern svarar inte med en krypterad anslutning på den här porten";
      case SSL_R_UNSUPPORTED_PROTOCOL:
      case SSL_R_TLSV1_ALERT_PROTOCOL_VERSION:
      case SSL_R_NO_PROTOCOLS_AVAILABLE:
        return "servern kan bara en för gammal sorts krypterad anslutning";
      case SSL_R_SSLV3_ALERT_HANDSHAKE_FAILURE:
      case SSL_R_NO_SHARED_CIPHER:
      case SSL_R_NO_CIPHERS_AVAILABLE:
      case SSL_R_DH_KEY_TOO_SMALL:
        return "servern och Vrel har inget gemensamt sätt att kryptera";
      case SSL_R_CERTIFICATE_VERIFY_FAILED:
        return "serverns certifikat godtogs inte";
      default:
        break;
    }
  }
  // The code is what a helper can look up; OpenSSL's English words stay in the diagnostic.
  char code[32];
  std::snprintf(code, sizeof code, "%08lX", error);
  return std::string("den krypterade anslutningen misslyckades (felkod ") + code + ")";
}

}  // namespace vrel::net
