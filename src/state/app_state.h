#pragma once
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "accounts/account.h"
#include "core/shell.h"
#include "state/connection_cache.h"
#include "store/sqlite.h"

namespace vrel {

// Role key ("inbox", "sent", ...) to server mailbox name.
using RoleMap = std::map<std::string, std::string>;

// The one record every command and background thread works on. Each mutable part has its
// own lock; the flags are atomics.
struct AppState {
  std::shared_ptr<Shell> app;
  std::filesystem::path data_dir;

  std::mutex db_mu;
  store::Db db;

  std::shared_mutex accounts_mu;
  std::vector<Account> accounts;

  std::mutex passwords_mu;
  std::unordered_map<std::string, std::string> passwords;

  std::mutex folder_roles_mu;
  std::unordered_map<std::string, RoleMap> folder_roles;

  ConnectionCache connections;  // carries its own mutex

  std::mutex active_mu;
  std::pair<std::string, std::string> active{"", "inbox"};

  // Standard folders (account, role) the server refused to create, already told to the page.
  std::mutex refused_folders_mu;
  std::set<std::pair<std::string, std::string>> refused_folders;

  std::mutex login_problems_mu;
  std::unordered_map<std::string, int64_t> login_problems;

  std::atomic<bool> online{true};
  std::atomic<bool> wake{false};
  std::atomic<bool> stop{false};

  AppState(std::shared_ptr<Shell> shell, std::filesystem::path dir, store::Db database,
           std::vector<Account> list)
      : app(std::move(shell)), data_dir(std::move(dir)), db(std::move(database)), accounts(std::move(list)) {}
};

using StatePtr = std::shared_ptr<AppState>;

}  // namespace vrel
