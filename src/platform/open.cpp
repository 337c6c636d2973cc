#include "platform/open.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <mutex>
#include <thread>

#include "platform/private_files.h"

extern char** environ;

namespace vrel {

namespace {
std::mutex g_mu;
std::string g_program = "xdg-open";
}  // namespace

void set_open_program(std::string program) {
  std::lock_guard lock(g_mu);
  g_program = std::move(program);
}

Status open_with_default_app(const std::string& target) {
  std::string program;
  {
    std::lock_guard lock(g_mu);
    program = g_program;
  }
  std::string arg = target;
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = 0;
  // The opener and whatever it starts keep the user's own umask, not the program's private one.
  UserUmaskScope user_umask;
  int rc = posix_spawnp(&pid, program.c_str(), nullptr, nullptr, argv, environ);
  if (rc != 0) return AppError::other(std::strerror(rc));
  // Reap it in the background so it does not linger as a zombie; we never wait for its result.
  std::thread([pid] {
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
  return {};
}

}  // namespace vrel
