#pragma once
// Shared by the account set-up tests: a real state on a temporary folder, the real keyring,
// the real Dovecot and SMTP servers, and no DNS of the machine.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "dns/mx.h"
#include "mailserver_helpers.h"
#include "platform/keyring.h"
#include "setup/servers.h"
#include "smtp/transport.h"
#include "state/passwords.h"
#include "state_fixture.h"
#include "temp_dir.h"

namespace vrel::test {

class SetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_mx_ = dns::mx_options();
    saved_setup_ = setup_options();
    // No name server answers: the MX lookup finds nothing at once and probing follows.
    dns::mx_options().resolv_conf = (dns_dir_.path() / "resolv.conf").string();
    std::ofstream(dns::mx_options().resolv_conf) << "# no name servers\n";
    setup_options().reference_host = "reference.example.test";
  }
  void TearDown() override {
    dns::mx_options() = saved_mx_;
    setup_options() = saved_setup_;
  }

  static bool keyring_has(const std::string& id) {
    auto r = secret_store()->read(id);
    return std::holds_alternative<std::string>(r);
  }
  static std::string keyring_value(const std::string& id) {
    auto r = secret_store()->read(id);
    auto* s = std::get_if<std::string>(&r);
    return s ? *s : std::string();
  }

  // True when any file under the folder holds the text.
  static bool any_file_contains(const std::filesystem::path& dir, const std::string& text) {
    std::error_code ec;
    if (!std::filesystem::exists(dir, ec)) return false;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec); it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (ec || !it->is_regular_file(ec)) continue;
      std::ifstream f(it->path(), std::ios::binary);
      std::string content((std::istreambuf_iterator<char>(f)), {});
      if (content.find(text) != std::string::npos) return true;
    }
    return false;
  }

  TempDir dns_dir_;
  dns::MxOptions saved_mx_;
  SetupOptions saved_setup_;
};

}  // namespace vrel::test
