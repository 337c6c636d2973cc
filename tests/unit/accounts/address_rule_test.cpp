#include <gtest/gtest.h>

#include "accounts/address.h"

using namespace vrel;

// One rule for recipients, headers, the envelope and account addresses: what it accepts can be
// written in a header as it is and in the envelope as envelope_address gives it.
TEST(AddressRule, AcceptsWhatHeadersAndEnvelopeCarryAndSaysHowTheEnvelopeWritesIt) {
  struct Case {
    const char* address;
    bool ok;
    const char* envelope;  // when ok
  } cases[] = {
      {"anna@example.se", true, "anna@example.se"},
      {"a.b+tag@sub.example.se", true, "a.b+tag@sub.example.se"},
      {"åsa@exempel.se", true, "åsa@exempel.se"},
      {"anna@[127.0.0.1]", true, "anna@[127.0.0.1]"},
      {"anna@[IPv6:::1]", true, "anna@[IPv6:::1]"},
      // Quoted local parts: the quotes go where nothing needs them.
      {"\"bo\"@example.test", true, "bo@example.test"},
      {"\"bo.ek\"@example.test", true, "bo.ek@example.test"},
      {"\"bo ek\"@example.test", true, "\"bo ek\"@example.test"},
      {"\"q@x\"@example.se", true, "\"q@x\"@example.se"},
      {"\"bo\\\"ek\"@example.test", true, "\"bo\\\"ek\"@example.test"},
      {"\"\\b\\o\"@example.test", true, "bo@example.test"},
      {"\"bo..ek\"@example.test", true, "\"bo..ek\"@example.test"},
      // Refused: broken quoting, control characters, blanks outside quotes, bad domains.
      {"\"bo\\\"@example.test", false, nullptr},
      {"\"bo@example.test", false, nullptr},
      {"bo\"@example.test", false, nullptr},
      {"\"\"@example.test", false, nullptr},
      {"\"bo\tek\"@example.test", false, nullptr},
      {"\"bo\r\nRCPT TO:<x@y>\"@example.test", false, nullptr},
      {"b\"o\"@example.test", false, nullptr},
      {"an na@example.se", false, nullptr},
      {"anna..b@example.se", false, nullptr},
      {".anna@example.se", false, nullptr},
      {"anna", false, nullptr},
      {"@example.se", false, nullptr},
      {"anna@", false, nullptr},
      {"anna@exa mple.se", false, nullptr},
      {"anna@example..se", false, nullptr},
      {"anna@-example.se", false, nullptr},
      {"anna@[not.an.ip]", false, nullptr},
      {"anna@example.se>", false, nullptr},
      {"<anna@example.se", false, nullptr},
      {"anna,bo@example.se", false, nullptr},
      {"\xC1\xA1nna@example.se", false, nullptr},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_mail_address(c.address), c.ok) << c.address;
    if (c.ok) {
      EXPECT_EQ(envelope_address(c.address), c.envelope) << c.address;
    }
  }
  EXPECT_TRUE(is_mail_address(std::string(64, 'a') + "@example.se"));
  EXPECT_FALSE(is_mail_address(std::string(65, 'a') + "@example.se"));
  EXPECT_FALSE(is_mail_address("\"" + std::string(63, 'a') + "\"@example.se"));  // 65 with its quotes
}
