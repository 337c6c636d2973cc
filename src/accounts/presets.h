#pragma once
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "accounts/account.h"
#include "core/app_error.h"

namespace vrel {

// One provider the program knows how to set up without asking for servers.
struct ProviderPreset {
  std::string_view key;
  std::string_view name;
  std::span<const std::string_view> domains;
  std::string_view help;
  std::string_view imap_host;
  uint16_t imap_port;
  std::string_view smtp_host;
  uint16_t smtp_port;
  bool login_with_local_part;  // IMAP login is the part before "@"
  bool server_saves_sent;      // the provider files sent mail itself
  bool app_password;           // the provider wants an app password
};

inline constexpr std::string_view DEFAULT_PASSWORD_HELP =
    "Samma lösenord som när du loggar in på e-postleverantörens webbvrel.";
inline constexpr std::string_view MICROSOFT_REFUSAL =
    "Den här e-postadressen sköts av Microsoft (Outlook/Hotmail). Sådana konton fungerar tyvärr inte i Vrel ännu.";

// The presets in their fixed order (the order in which they are searched).
std::span<const ProviderPreset> provider_presets();

const ProviderPreset* provider_by_key(std::string_view key);
// Exact match against the presets' mail domains; callers lower-case first.
const ProviderPreset* provider_by_domain(std::string_view domain);

struct ProviderClass {
  enum Kind { Preset, Microsoft, Other } kind = Other;
  const ProviderPreset* preset = nullptr;  // set for Preset
};
ProviderClass provider_for_domain(std::string_view domain);

AppError unsupported_provider_error();

// Sets provider and the four server fields from the preset; nothing else changes.
void apply_preset(Account& a, const ProviderPreset& p);
// Derives label, password_help and app_password from `provider`.
void apply_provider(Account& a);

// The password to use: a preset that wants an app password loses every U+0020 (pasted
// groups of letters); any other loses only surrounding white space.
std::string clean_password(std::string_view provider_key, std::string_view typed);

// Turns a refused login of an app-password provider into a message that says so.
AppError app_password_hint(const AppError& e, const Account& a);

// The hints the page shows while an address is typed.
struct ProviderInfo {
  std::string label;
  std::string help;
  bool app_password = false;
  bool unsupported = false;

  bool operator==(const ProviderInfo&) const = default;
};
nlohmann::ordered_json provider_info_json(const ProviderInfo& info);
// From the address's domain alone (no DNS); none for a domain of no preset and not Microsoft's.
std::optional<ProviderInfo> provider_info_for_address(std::string_view email);

}  // namespace vrel
