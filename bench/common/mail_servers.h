#pragma once
// The test mail servers for the benchmarks that run under tests/support/with-services.
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "mailserver_helpers.h"

namespace vrel::bench {

// The servers' settings. Without them, or when `usable` finds that they lack what the
// benchmark needs, it ends the program with status 2 and says how to run it.
inline const test::MailServerEnv& mail_servers_or_exit(
    const std::function<bool(const test::MailServerEnv&)>& usable = {}) {
  const auto& env = test::mailserver_env();
  if (!env || (usable && !usable(*env))) {
    std::fprintf(stderr, "run under tests/support/with-services\n");
    std::exit(2);
  }
  return *env;
}

}  // namespace vrel::bench
