#pragma once
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "accounts/account.h"
#include "core/result.h"

namespace vrel {

inline constexpr std::string_view ACCOUNTS_FILE_NAME = "konton.json";
inline constexpr std::string_view ACCOUNTS_TMP_NAME = "konton.json.tmp";
// An unreadable accounts file is renamed to this prefix plus the unix time before it is replaced.
inline constexpr std::string_view ACCOUNTS_BROKEN_PREFIX = "konton.json.trasig-";

// Reads the accounts file of `data_dir`. Never fails: a missing, unreadable or malformed file
// gives the empty list and is left as it is. Accounts of a known provider get the preset's
// servers; every account gets its derived fields. This is what start-up calls.
std::vector<Account> load_accounts(const std::filesystem::path& data_dir);

// The parsing step of load_accounts on its own: none when the text is not a valid accounts
// file. No preset refresh, derived fields left empty.
std::optional<std::vector<Account>> parse_accounts(std::string_view text);

// Copies the preset's servers into every account of a known provider, then derives label,
// password help and app-password flag for all.
void refresh_from_presets(std::vector<Account>& list);

// Replaces the accounts file with the whole list, through "konton.json.tmp" and a rename.
// An existing file that does not read as an accounts file is first renamed to
// "konton.json.trasig-<unix time>", so accounts that failed to load are never overwritten.
Status write_accounts_file(const std::filesystem::path& data_dir, const std::vector<Account>& list);

// The file layout: two-space indentation, no line feed at the end; "[]" for no accounts.
std::string accounts_file_text(const std::vector<Account>& list);

// The compact form of one account (all 14 keys, no white space), as the page receives it.
nlohmann::ordered_json account_json(const Account& a);
std::string serialize_account(const Account& a);

// An independent copy of all 14 fields.
Account clone_account(const Account& a);

// Login name of a "custom" account: the trimmed username when that leaves something, else email.
std::string login_name(const Account& a);

// Position of the first account whose id equals `id` byte for byte.
std::optional<size_t> find_account_by_key(const std::vector<Account>& list, std::string_view id);

// Reads the page's server settings: an object with imap_host, imap_port, smtp_host, smtp_port
// and an optional username, or an array of four or five values in that order. A port may be any
// integer; its range is checked with the other settings (validate_server_settings). Returns none
// and sets `reason` (the JSON reader's wording) when the value does not fit.
std::optional<Servers> server_settings_from_value(const nlohmann::json& v, std::string& reason);

}  // namespace vrel
