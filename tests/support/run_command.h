#pragma once
// Runs a program (no shell) for a test and collects its standard output; standard error goes
// to the test's own.
#include <string>
#include <vector>

namespace vrel::test {

struct CommandOutput {
  int status = -1;  // the exit status; -1 when it did not start or did not exit normally
  std::string out;
};
CommandOutput run_command(const std::vector<std::string>& argv);

}  // namespace vrel::test
