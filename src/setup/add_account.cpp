/*
 * Turns what a person typed into a tested and stored account, or into a guess at the servers to
 * ask about. create_account checks the input, then settles provider and servers in one of three
 * ways: typed servers, a preset found through the domain or its mail exchangers, or a probe of
 * usual host names. Each way logs in to both directions before anything is kept. Only then do the
 * keychain, the remembered password, the account list and its file change, in that order. The list
 * is shared and guarded by accounts_mu, which is not held during the network tests.
 */
#include "setup/add_account.h"

#include <array>
#include <mutex>
#include <shared_mutex>

#include "accounts/accounts_file.h"
#include "accounts/address.h"
#include "dns/mx.h"
#include "setup/probe.h"
#include "setup/servers.h"
#include "smtp/transport.h"
#include "state/passwords.h"
#include "store/contacts.h"
#include "sync/connection.h"
#include "util/text.h"

namespace vrel {

namespace {

constexpr std::array<std::string_view, 5> kPalette = {"#2f6f5e", "#b5523b", "#3b5fa0", "#8a5a9e", "#a07a1f"};

// The mail-exchanger domains of the providers, from their published set-up guides.
constexpr std::array<std::string_view, 2> kGoogleMx = {"google.com", "googlemail.com"};
constexpr std::array<std::string_view, 2> kMicrosoftMx = {"outlook.com", "hotmail.com"};
constexpr std::string_view kOneComMx = "one.com";
constexpr std::string_view kLoopiaMx = "loopia.se";

// True for the domain itself and for names below it. The character before the matching tail must
// be a dot: "mx.google.com" has one at index 13 - 10 - 1 = 2 and matches, while "notgoogle.com"
// has a "t" there and does not.
bool host_in(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  return host.size() > domain.size() && host.substr(host.size() - domain.size()) == domain &&
         host[host.size() - domain.size() - 1] == '.';
}

// A template because the domain arrays differ in length, down to the one-element arrays
// classify_mx builds in place.
template <class Domains>
bool any_host_in(const std::vector<std::string>& hosts, const Domains& domains) {
  for (const auto& h : hosts)
    for (auto d : domains)
      if (host_in(h, d)) return true;
  return false;
}

// Takes accounts_mu itself, so the caller must not be holding it.
bool exists(AppState& state, const std::string& id) {
  std::shared_lock lock(state.accounts_mu);
  return find_account_by_key(state.accounts, id).has_value();
}

}  // namespace

// Wraps round when the colours run out: with 5 accounts stored the index is 0 again, with 7 it is
// 2.
std::string_view palette_color(size_t stored) { return kPalette[stored % kPalette.size()]; }

// The groups are tried in this order and one matching host is enough, so a mixed list gets the
// first group that matches. No match, or an empty list, gives the default class, which sends
// create_account on to the probe.
ProviderClass classify_mx(const std::vector<std::string>& hosts) {
  if (any_host_in(hosts, kGoogleMx)) return {ProviderClass::Preset, provider_by_key("gmail")};
  if (any_host_in(hosts, kMicrosoftMx)) return {ProviderClass::Microsoft, nullptr};
  if (any_host_in(hosts, std::array{kOneComMx})) return {ProviderClass::Preset, provider_by_key("onecom")};
  if (any_host_in(hosts, std::array{kLoopiaMx})) return {ProviderClass::Preset, provider_by_key("loopia")};
  return {};
}

Result<AddAccountResult> create_account(AppState& state, std::string_view typed_name, std::string_view typed_email,
                                        std::string_view typed_password, const std::optional<Servers>& servers) {
  // The lowered address becomes both id and email, so the same address typed in other case is
  // found as a duplicate.
  const std::string address = store::unicode_lower(trim(typed_email));
  const std::string name(trim(typed_name));
  if (name.empty()) return AppError::input("Skriv ditt namn. Det visas för dem som får dina vrel.");
  if (address.find('@') == std::string::npos || !is_mail_address(address))
    return AppError::input("E-postadressen ser inte rätt ut.");
  if (trim(typed_password).empty()) return AppError::input("Skriv lösenordet.");
  // An early answer that spares the network tests. It proves nothing about the moment of storing,
  // so the check is made again there.
  if (exists(state, address)) return AppError::input("Det här kontot finns redan.");
  size_t stored;
  {
    std::shared_lock lock(state.accounts_mu);
    // The count only picks a colour, so it does not matter if the list changes before the account
    // is stored.
    stored = state.accounts.size();
  }

  Account a;
  a.id = address;
  a.name = name;
  a.email = address;
  a.color = std::string(palette_color(stored));
  const std::string d = address_domain(address);
  std::string password;

  // Fills `a` from the preset before connecting, since both tests are handed the account. The
  // password is cleaned by the preset's own rules, and that cleaned form is what gets tested and
  // later stored.
  auto with_preset = [&](const ProviderPreset& p) -> Status {
    apply_preset(a, p);
    password = clean_password(p.key, typed_password);
    {
      auto conn = connect_imap(a, password);
      if (!conn) return app_password_hint(conn.error(), a);
      (void)conn->session.logout();
      // The incoming connection stays open until the outgoing test has ended.
      if (auto s = smtp::test_smtp(a, password); !s) return s;
    }
    return {};
  };

  if (servers) {
    auto cleaned = validate_server_settings(*servers);
    if (!cleaned) return cleaned.error();
    // Only the incoming host is compared. On a match the preset is applied and the typed settings,
    // outgoing ones included, are not copied into the account.
    const ProviderPreset* match = nullptr;
    for (const auto& p : provider_presets())
      if (ascii_lower(trim(cleaned->imap_host)) == ascii_lower(p.imap_host)) {
        match = &p;
        break;
      }
    if (match) {
      apply_preset(a, *match);
    } else {
      a.provider = "custom";
      apply_server_settings(*cleaned, a);
    }
    // Has to follow the branch above, because the cleaning depends on the provider chosen there.
    password = clean_password(a.provider, typed_password);
    if (auto t = test_account(a, password); !t) return app_password_hint(t.error(), a);
  } else {
    ProviderClass cls = provider_for_domain(d);
    // The exchangers are looked up only when the domain itself says nothing. A private domain
    // whose mail goes to "aspmx.l.google.com" thus still gets the gmail preset.
    if (cls.kind == ProviderClass::Other) cls = classify_mx(dns::lookup_mx(d));
    if (cls.kind == ProviderClass::Microsoft) return unsupported_provider_error();
    if (cls.kind == ProviderClass::Preset) {
      if (auto s = with_preset(*cls.preset); !s) return s.error();
    } else {
      a.provider = "custom";
      password = clean_password("custom", typed_password);
      auto probe = probe_servers(a, password);
      if (!probe) return probe.error();
      Servers guess = guess_servers(*probe, d);
      // Both directions must have been found. If only "mail.example.org" answered for incoming,
      // the guess keeps it and fills in "smtp.example.org" on 465; nothing is stored, and a later
      // call with `servers` set takes the first branch.
      if (!probe->incoming || !probe->outgoing) return AddAccountResult{NeedServers{guess}};
      apply_server_settings(guess, a);
    }
  }

  apply_provider(a);
  {
    // Two adds of one address at once: the second finds the first before it touches the
    // keychain, and the check is repeated under the write lock of the list.
    static std::mutex storing;
    std::lock_guard one_at_a_time(storing);
    if (exists(state, a.id)) return AppError::input("Det här kontot finns redan.");
    // The keychain goes before the list, so a failure here leaves the list and its file as they
    // were.
    if (auto s = store_password(a.id, password); !s) return s.error();
    remember_password(state, a.id, password);
    std::unique_lock lock(state.accounts_mu);
    // Written out instead of calling exists, which would lock accounts_mu a second time on this
    // thread.
    if (find_account_by_key(state.accounts, a.id)) return AppError::input("Det här kontot finns redan.");
    // The list gets a clone because `a` itself is moved into the answer below.
    state.accounts.push_back(clone_account(a));
    if (auto w = write_accounts_file(state.data_dir, state.accounts); !w) return w.error();
  }
  state.wake.store(true);
  return AddAccountResult{AccountAdded{std::move(a)}};
}

// The ordered JSON type keeps the keys in the order they are set here.
nlohmann::ordered_json add_account_result_json(const AddAccountResult& r) {
  nlohmann::ordered_json j;
  if (auto* added = std::get_if<AccountAdded>(&r)) {
    j["status"] = "added";
    j["account"] = account_json(added->account);
  } else {
    const Servers& g = std::get<NeedServers>(r).guess;
    j["status"] = "need_servers";
    nlohmann::ordered_json s;
    s["imap_host"] = g.imap_host;
    s["imap_port"] = g.imap_port;
    s["smtp_host"] = g.smtp_host;
    s["smtp_port"] = g.smtp_port;
    s["username"] = g.username;
    j["guess"] = s;
  }
  return j;
}

}  // namespace vrel
