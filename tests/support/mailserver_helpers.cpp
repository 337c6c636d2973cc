#include "mailserver_helpers.h"

#include <fcntl.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

extern char** environ;

namespace vrel::test {

namespace fs = std::filesystem;

namespace {

std::string env_or(const char* name, const std::string& fallback = "") {
  const char* v = std::getenv(name);
  return v ? v : fallback;
}

uint16_t port_or(const char* name, uint16_t fallback) {
  std::string v = env_or(name);
  return v.empty() ? fallback : static_cast<uint16_t>(std::stoi(v));
}

std::vector<std::string> words(const std::string& s) {
  std::istringstream in(s);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

bool ok(const CommandOutput& r, const std::vector<std::string>& args) {
  if (r.status == 0) return true;
  std::cerr << "doveadm";
  for (auto& a : args) std::cerr << ' ' << a;
  std::cerr << " failed with status " << r.status << "\n";
  return false;
}

bool doveadm_ok(const std::vector<std::string>& args, MailServer server) {
  return ok(mailserver_doveadm(args, server), args);
}

std::string mailbox_path(const std::string& user, const std::string& folder, MailServer server) {
  auto r = mailserver_doveadm({"mailbox", "path", "-u", user, folder}, server);
  std::string p = r.out;
  while (!p.empty() && (p.back() == '\n' || p.back() == '\r')) p.pop_back();
  return r.status == 0 ? p : "";
}

bool folder_exists(const std::string& user, const std::string& folder, MailServer server) {
  auto folders = mailserver_folders(user, server);
  return std::find(folders.begin(), folders.end(), folder) != folders.end();
}

std::string sorted_flag_letters(std::string flags) {
  std::sort(flags.begin(), flags.end());
  flags.erase(std::unique(flags.begin(), flags.end()), flags.end());
  return flags;
}

uint32_t status_field(const std::string& user, const std::string& folder, const char* field, MailServer server) {
  auto r = mailserver_doveadm({"-f", "json", "mailbox", "status", "-u", user, field, folder}, server);
  if (r.status != 0) return 0;
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  if (!j.is_array() || j.empty() || !j[0].contains(field)) return 0;
  return static_cast<uint32_t>(std::stoul(j[0][field].get<std::string>()));
}

}  // namespace

const std::optional<MailServerEnv>& mailserver_env() {
  static const std::optional<MailServerEnv> env = []() -> std::optional<MailServerEnv> {
    if (env_or("VREL_TEST_IMAP_HOST").empty() || env_or("VREL_TEST_DOVECOT_CONF").empty()) return std::nullopt;
    MailServerEnv e;
    e.ca_file = env_or("VREL_TEST_CA_FILE");
    e.tls_dir = env_or("VREL_TEST_TLS_DIR");
    e.host = env_or("VREL_TEST_IMAP_HOST");
    e.starttls_port = port_or("VREL_TEST_IMAP_STARTTLS_PORT", 143);
    e.tls_port = port_or("VREL_TEST_IMAP_TLS_PORT", 993);
    e.wrong_name_host = env_or("VREL_TEST_IMAP_WRONG_NAME_HOST");
    e.nomove_host = env_or("VREL_TEST_IMAP_NOMOVE_HOST");
    e.nomove_starttls_port = port_or("VREL_TEST_IMAP_NOMOVE_STARTTLS_PORT", 143);
    e.nomove_tls_port = port_or("VREL_TEST_IMAP_NOMOVE_TLS_PORT", 993);
    e.prefix_host = env_or("VREL_TEST_IMAP_PREFIX_HOST");
    e.prefix_tls_port = port_or("VREL_TEST_IMAP_PREFIX_TLS_PORT", 993);
    e.prefix_conf = env_or("VREL_TEST_DOVECOT_PREFIX_CONF");
    e.special_use_users = words(env_or("VREL_TEST_SPECIAL_USE_USERS"));
    e.plain_users = words(env_or("VREL_TEST_PLAIN_USERS"));
    e.setup_users = words(env_or("VREL_TEST_SETUP_USERS"));
    e.sync_users = words(env_or("VREL_TEST_SYNC_USERS"));
    e.user = env_or("VREL_TEST_USER");
    e.password = env_or("VREL_TEST_PASSWORD");
    e.quote_user = env_or("VREL_TEST_QUOTE_USER");
    e.quote_password = env_or("VREL_TEST_QUOTE_PASSWORD");
    e.smtp_host = env_or("VREL_TEST_SMTP_HOST");
    e.smtp_starttls_port = port_or("VREL_TEST_SMTP_STARTTLS_PORT", 587);
    e.smtp_tls_port = port_or("VREL_TEST_SMTP_TLS_PORT", 465);
    e.smtp_plain_port = port_or("VREL_TEST_SMTP_PLAIN_PORT", 25);
    e.smtp_spool = env_or("VREL_TEST_SMTP_SPOOL");
    e.smtp_command_log = env_or("VREL_TEST_SMTP_COMMAND_LOG");
    e.dovecot_conf = env_or("VREL_TEST_DOVECOT_CONF");
    e.nomove_conf = env_or("VREL_TEST_DOVECOT_NOMOVE_CONF");
    e.mail_root = env_or("VREL_TEST_MAIL_ROOT");
    e.nomove_mail_root = env_or("VREL_TEST_NOMOVE_MAIL_ROOT");
    return e;
  }();
  return env;
}

std::string mailserver_password(const std::string& user) {
  const auto& env = mailserver_env();
  if (env && user == env->quote_user) return env->quote_password;
  return "secret-" + user.substr(0, user.find('@'));
}

CommandOutput mailserver_doveadm(const std::vector<std::string>& args, MailServer server) {
  const auto& env = mailserver_env();
  if (!env) return {};
  const std::string& conf = server == MailServer::Main     ? env->dovecot_conf
                            : server == MailServer::NoMove ? env->nomove_conf
                                                           : env->prefix_conf;
  std::vector<std::string> argv{"doveadm", "-c", conf};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_command(argv);
}

std::string mailserver_make_message(int n, const std::string& tag) {
  std::string id = std::to_string(n);
  return "From: Avsändare " + id + " <sender" + id + "@example.test>\r\n"
         "To: user1@example.test\r\n"
         "Subject: Meddelande " + id + "\r\n"
         "Date: Mon, 14 Dec 2026 10:00:00 +0100\r\n"
         "Message-ID: <" + id + "." + tag + "@example.test>\r\n"
         "MIME-Version: 1.0\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n"
         "\r\n"
         "Text nummer " + id + ".\r\n";
}

bool mailserver_seed(const std::string& user, const std::string& folder, const std::vector<SeedMessage>& messages,
                     MailServer server) {
  if (!mailserver_env()) return false;
  if (folder != "INBOX" && !folder_exists(user, folder, server) && !mailserver_create_folder(user, folder, true, server))
    return false;
  std::string dir = mailbox_path(user, folder, server);
  if (dir.empty()) return false;
  std::error_code ec;
  fs::create_directories(dir + "/cur", ec);
  passwd* pw = getpwnam("nobody");
  uid_t uid = pw ? pw->pw_uid : 65534;
  gid_t gid = pw ? pw->pw_gid : 65534;

  // Dovecot gives new files UIDs in the order of the time stamp in their names.
  int64_t stamp = 1'000'000'000 + static_cast<int64_t>(std::time(nullptr) % 100'000) * 10'000;
  static int counter = 0;
  std::string tmp_dir = dir + "/tmp";
  fs::create_directories(tmp_dir, ec);
  for (size_t i = 0; i < messages.size(); ++i) {
    const SeedMessage& m = messages[i];
    std::string base = std::to_string(stamp + static_cast<int64_t>(i)) + ".M" + std::to_string(++counter) + "P" +
                       std::to_string(getpid()) + ".vrelseed,S=" + std::to_string(m.raw.size());
    std::string tmp = tmp_dir + "/" + base;
    std::string final_path = dir + "/cur/" + base + ":2," + sorted_flag_letters(m.flags);
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      std::cerr << "cannot write " << tmp << ": " << std::strerror(errno) << "\n";
      return false;
    }
    size_t off = 0;
    while (off < m.raw.size()) {
      ssize_t n = ::write(fd, m.raw.data() + off, m.raw.size() - off);
      if (n <= 0) {
        ::close(fd);
        return false;
      }
      off += static_cast<size_t>(n);
    }
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = m.internal_date > 0 ? m.internal_date : std::time(nullptr);
    times[0].tv_nsec = times[1].tv_nsec = 0;
    ::futimens(fd, times);
    if (::fchown(fd, uid, gid) != 0) {
      // not fatal: Dovecot only reads the file and renames it inside its own folder
    }
    ::close(fd);
    if (::rename(tmp.c_str(), final_path.c_str()) != 0) return false;
  }
  return doveadm_ok({"force-resync", "-u", user, folder}, server);
}

bool mailserver_seed_generated(const std::string& user, const std::string& folder, int count, const std::string& flags,
                               MailServer server, int first) {
  std::vector<SeedMessage> messages;
  messages.reserve(static_cast<size_t>(count));
  int64_t start = std::time(nullptr) - static_cast<int64_t>(count) * 60;
  for (int i = 0; i < count; ++i)
    messages.push_back({mailserver_make_message(first + i), start + static_cast<int64_t>(i) * 60, flags});
  return mailserver_seed(user, folder, messages, server);
}

bool mailserver_flags_add(const std::string& user, const std::string& folder, const std::string& uid_set,
                          const std::string& flags, MailServer server) {
  return doveadm_ok({"flags", "add", "-u", user, flags, "mailbox", folder, "uid", uid_set}, server);
}

bool mailserver_flags_remove(const std::string& user, const std::string& folder, const std::string& uid_set,
                             const std::string& flags, MailServer server) {
  return doveadm_ok({"flags", "remove", "-u", user, flags, "mailbox", folder, "uid", uid_set}, server);
}

bool mailserver_expunge(const std::string& user, const std::string& folder, const std::string& uid_set,
                        MailServer server) {
  return doveadm_ok({"expunge", "-u", user, "mailbox", folder, "uid", uid_set}, server);
}

bool mailserver_create_folder(const std::string& user, const std::string& folder, bool subscribe, MailServer server) {
  std::vector<std::string> args{"mailbox", "create", "-u", user};
  if (subscribe) args.push_back("-s");
  args.push_back(folder);
  return doveadm_ok(args, server);
}

bool mailserver_delete_folder(const std::string& user, const std::string& folder, MailServer server) {
  return doveadm_ok({"mailbox", "delete", "-s", "-u", user, folder}, server);
}

bool mailserver_set_uidvalidity(const std::string& user, const std::string& folder, uint32_t uidvalidity,
                                MailServer server) {
  return doveadm_ok({"mailbox", "update", "-u", user, "--uid-validity", std::to_string(uidvalidity), folder}, server);
}

bool mailserver_clear(const std::string& user, MailServer server) {
  const auto& env = mailserver_env();
  if (!env) return false;
  bool special = (std::find(env->special_use_users.begin(), env->special_use_users.end(), user) !=
                  env->special_use_users.end() ||
                  std::find(env->sync_users.begin(), env->sync_users.end(), user) != env->sync_users.end()) &&
                 server != MailServer::Prefix;
  std::set<std::string> initial{"INBOX"};
  const std::vector<std::string> special_folders{"Drafts", "Sent", "Trash", "Junk", "Archive"};
  if (special) initial.insert(special_folders.begin(), special_folders.end());

  bool good = doveadm_ok({"expunge", "-u", user, "mailbox", "*", "all"}, server);
  auto folders = mailserver_folders(user, server);
  // Children before their parents.
  std::sort(folders.begin(), folders.end(), [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  // A parent that only exists through its children is listed too, and vanishes with them.
  for (auto& f : folders)
    if (!initial.count(f)) mailserver_doveadm({"mailbox", "delete", "-s", "-u", user, f}, server);
  for (auto& f : mailserver_folders(user, server))
    if (!initial.count(f)) {
      std::cerr << "mailserver_clear: " << f << " is still there\n";
      good = false;
    }
  if (special)
    for (auto& f : special_folders)
      if (!folder_exists(user, f, server)) good = mailserver_create_folder(user, f, true, server) && good;
  return good;
}

std::vector<StoredMessage> mailserver_messages(const std::string& user, const std::string& folder, MailServer server) {
  std::vector<StoredMessage> out;
  auto r = mailserver_doveadm({"-f", "json", "fetch", "-u", user, "uid flags date.received text", "mailbox", folder}, server);
  if (r.status != 0) return out;
  auto j = nlohmann::json::parse(r.out, nullptr, false);
  if (!j.is_array()) return out;
  for (auto& m : j) {
    StoredMessage s;
    s.uid = static_cast<uint32_t>(std::stoul(m.value("uid", "0")));
    for (auto& f : words(m.value("flags", "")))
      if (f != "\\Recent") s.flags.push_back(f);
    std::tm tm{};
    std::string date = m.value("date.received", "");
    if (strptime(date.c_str(), "%Y-%m-%d %H:%M:%S", &tm)) {
      tm.tm_isdst = -1;
      s.internal_date = static_cast<int64_t>(std::mktime(&tm));
    }
    s.raw = m.value("text", "");
    out.push_back(std::move(s));
  }
  std::sort(out.begin(), out.end(), [](const StoredMessage& a, const StoredMessage& b) { return a.uid < b.uid; });
  return out;
}

std::vector<std::string> mailserver_folders(const std::string& user, MailServer server) {
  auto r = mailserver_doveadm({"mailbox", "list", "-u", user}, server);
  std::vector<std::string> out;
  std::istringstream in(r.out);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) out.push_back(line);
  return out;
}

uint32_t mailserver_uidvalidity(const std::string& user, const std::string& folder, MailServer server) {
  return status_field(user, folder, "uidvalidity", server);
}

uint32_t mailserver_uidnext(const std::string& user, const std::string& folder, MailServer server) {
  return status_field(user, folder, "uidnext", server);
}

std::vector<SpooledMessage> mailserver_smtp_spool() {
  std::vector<SpooledMessage> out;
  const auto& env = mailserver_env();
  if (!env || env->smtp_spool.empty()) return out;
  // The server numbers a message when its data has arrived, writes <n>.eml, delivers it and
  // writes <n>.json last. With messages on several ports at once a later number can be complete
  // while an earlier one is still being written: take every complete one, not just up to the
  // first gap.
  std::vector<unsigned long> numbers;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(env->smtp_spool, ec)) {
    const fs::path& p = entry.path();
    const std::string stem = p.stem().string();
    if (p.extension() != ".json" || stem.empty() || stem.find_first_not_of("0123456789") != std::string::npos) continue;
    if (fs::exists(p.parent_path() / (stem + ".eml"))) numbers.push_back(std::stoul(stem));
  }
  std::sort(numbers.begin(), numbers.end());
  for (unsigned long n : numbers) {
    fs::path eml = fs::path(env->smtp_spool) / (std::to_string(n) + ".eml");
    fs::path meta = fs::path(env->smtp_spool) / (std::to_string(n) + ".json");
    SpooledMessage m;
    std::ifstream raw(eml, std::ios::binary);
    m.raw.assign(std::istreambuf_iterator<char>(raw), {});
    std::ifstream js(meta);
    m.envelope = nlohmann::json::parse(js, nullptr, false);
    out.push_back(std::move(m));
  }
  return out;
}

size_t mailserver_spooled_with(const std::string& text) {
  size_t n = 0;
  for (const auto& m : mailserver_smtp_spool())
    if (m.raw.find(text) != std::string::npos) ++n;
  return n;
}

size_t mailserver_count_with(const std::string& user, const std::string& folder, const std::string& text,
                             MailServer server) {
  size_t n = 0;
  for (const auto& m : mailserver_messages(user, folder, server))
    if (m.raw.find(text) != std::string::npos) ++n;
  return n;
}

std::string mailserver_unique_tag() {
  static std::atomic<int> n{0};
  return std::to_string(::getpid()) + "-" + std::to_string(std::time(nullptr)) + "-" + std::to_string(++n);
}

}  // namespace vrel::test
