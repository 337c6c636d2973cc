#pragma once
// What a failed secure connection says to the person, in Swedish. These texts stand after the
// program's own sentence as its technical cause; the diagnostic text keeps OpenSSL's words.
#include <string>

namespace vrel::net {

// The result of checking the server's certificate (an X509_V_ERR_* code).
std::string certificate_failure_text(long verify_result);

// An entry of OpenSSL's error queue (as ERR_get_error gives it); 0 when the queue was empty.
std::string tls_failure_text(unsigned long error);

}  // namespace vrel::net
