/*
 * Gives the update tests a signed release feed to download from, run as a Python child process on
 * 127.0.0.1. The constructor makes the certificates and keys, starts the server and waits for the
 * line that tells its two ports, so addresses can be built as soon as the object exists. Tests
 * then publish releases into subfolders of the feed folder and may rewrite the manifest or the
 * archive on disk before the updater asks for them. The constructor also changes SSL_CERT_FILE and
 * SSL_CERT_DIR for the whole test process, and these changes outlive the object.
 */
#pragma once
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "run_command.h"
#include "temp_dir.h"

extern char** environ;

namespace vrel::test {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string.
inline std::string slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(f), {}};
}
// Replaces the whole content but keeps the mode of an existing file, so an executable stays
// executable. The parent folder must exist.
inline void spit(const fs::path& p, const std::string& data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << data;
}

// Runs a command (no shell) and returns its standard output; throws when it fails.
inline std::string run_tool(const std::vector<std::string>& argv) {
  auto r = run_command(argv);
  if (r.status != 0) throw std::runtime_error(argv[0] + " failed: " + r.out);
  return r.out;
}

// A release feed on loopback: a throw-away CA (trusted through SSL_CERT_FILE), two minisign key
// pairs made by the publishing tool, and the feed server serving `root()/feed` over HTTPS and
// plain HTTP. The server ends when this object goes.
class LocalFeed {
 public:
  LocalFeed() {
    const std::string src = VREL_SOURCE_DIR;
    run_tool({src + "/tests/support/servers/make-test-ca.sh", (dir_.path() / "tls").string(), "127.0.0.1"});
    setenv("SSL_CERT_FILE", (dir_.path() / "tls/ca.crt").c_str(), 1);
    unsetenv("SSL_CERT_DIR");
    key_a_ = trim(run_tool({tool(), "keygen", (dir_.path() / "key-a").string()}));
    key_b_ = trim(run_tool({tool(), "keygen", (dir_.path() / "key-b").string()}));
    fs::create_directories(feed());

    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    // The child must not inherit the parent's ends. If it held the write end of its own stdin, it
    // would never see end of file there when the parent closes stdin_.
    fcntl(in[1], F_SETFD, FD_CLOEXEC);
    fcntl(out[0], F_SETFD, FD_CLOEXEC);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string script = src + "/tests/support/servers/update_feed.py";
    std::string d = feed().string(), cert = (dir_.path() / "tls/server.crt").string(),
                k = (dir_.path() / "tls/server.key").string();
    std::vector<std::string> argv = {"/usr/bin/python3", script, "--dir", d, "--cert", cert, "--key", k};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    // posix_spawn needs a null-terminated list. The pointers lead into the strings of argv, which
    // must stay unchanged until the call is made.
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0)
      throw std::runtime_error("cannot start the feed server");
    posix_spawn_file_actions_destroy(&fa);
    // The parent drops the child's ends. With out[1] still open here, the read below would wait
    // for ever if the server died before writing its line.
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    std::string line;
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') line += c;
    close(out[0]);
    // The line is a JSON object with the ports, such as {"https":40001,"http":40002}. Parsing
    // without exceptions turns an empty or broken line into a discarded value, so a failed start
    // is reported with what the server wrote.
    auto ports = nlohmann::json::parse(line, nullptr, false);
    if (ports.is_discarded()) throw std::runtime_error("the feed server did not start: " + line);
    https_port_ = ports["https"].get<int>();
    http_port_ = ports["http"].get<int>();
  }
  // waitpid comes before the members are destroyed, so the server has ended by the time dir_,
  // which holds its files, goes.
  ~LocalFeed() {
    close(stdin_);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }

  const fs::path& root() const { return dir_.path(); }
  fs::path feed() const { return dir_.path() / "feed"; }
  // The path must begin with a slash, since it is put right after the port.
  std::string https(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(https_port_) + path; }
  std::string http(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(http_port_) + path; }
  const std::string& pubkey_a() const { return key_a_; }
  const std::string& pubkey_b() const { return key_b_; }
  fs::path secret_a() const { return dir_.path() / "key-a/vrel-update.key"; }
  fs::path secret_b() const { return dir_.path() / "key-b/vrel-update.key"; }

  static std::string tool() { return std::string(VREL_SOURCE_DIR) + "/tools/publish-update"; }

  // Publishes into feed()/<sub>: a program file packed by the tool, or a ready archive.
  // Returns the path of the manifest; its address is https("/<sub>/latest.json").
  fs::path publish(const std::string& sub, const std::string& version, const std::string& program,
                   const fs::path& key, std::vector<std::string> extra = {}) const {
    fs::path out = feed() / sub;
    fs::create_directories(out);
    // The unpacked program lies beside the feed folder, not in it, so the server does not offer
    // it.
    fs::path prog = root() / (sub + ".program");
    spit(prog, program);
    std::vector<std::string> argv = {tool(), "publish", "--key", key.string(), "--version", version, "--url-base",
                                     https("/" + sub + "/"), "--program", prog.string(), "--out", out.string()};
    argv.insert(argv.end(), extra.begin(), extra.end());
    run_tool(argv);
    return out / "latest.json";
  }
  fs::path publish_archive(const std::string& sub, const std::string& version, const std::string& archive,
                           const fs::path& key) const {
    fs::path out = feed() / sub;
    fs::create_directories(out);
    spit(out / "update.tar.gz", archive);
    run_tool({tool(), "publish", "--key", key.string(), "--version", version, "--url-base", https("/" + sub + "/"),
              "--archive", (out / "update.tar.gz").string(), "--out", out.string()});
    return out / "latest.json";
  }

  // The manifest's archive file and its platform entry.
  static nlohmann::json read_manifest(const fs::path& p) { return nlohmann::json::parse(slurp(p)); }
  static void write_manifest(const fs::path& p, const nlohmann::json& m) { spit(p, m.dump(2)); }
  static fs::path archive_of(const fs::path& manifest) {
    // Only the part after the last slash counts, and it is looked up beside the manifest. This
    // still finds the file after a test has pointed the address at a path such as
    // /redirect/legacy/, as long as the file name is kept.
    auto url = read_manifest(manifest)["platforms"]["linux-x86_64"]["url"].get<std::string>();
    return manifest.parent_path() / url.substr(url.rfind('/') + 1);
  }

 private:
  static std::string trim(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
  }
  TempDir dir_;
  pid_t pid_ = -1;
  int stdin_ = -1;
  int https_port_ = 0, http_port_ = 0;
  std::string key_a_, key_b_;
};

}  // namespace vrel::test
