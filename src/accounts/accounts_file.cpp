/*
 * Turns the account list into JSON text and back, and replaces the stored file through a temporary
 * one. Loading reads the bytes, parses them strictly, where one bad element refuses the whole
 * list, and then lays the provider presets over the result. Writing builds the text first, moves
 * an existing file that does not parse out of the way, syncs the temporary file and renames it
 * into place. Writers of one directory share that temporary name, so their calls must not overlap.
 * A separate reader takes the server settings sent by the page and, unlike the file parser, says
 * in words why it refuses a value.
 */
#include "accounts/accounts_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <limits>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <system_error>

#include "accounts/presets.h"
#include "util/clock.h"
#include "util/fd_io.h"
#include "util/text.h"
#include "util/utf8.h"

namespace vrel {

namespace fs = std::filesystem;

namespace {

using json = nlohmann::json;

// The keys read from the file, in file order. The last two may be absent.
constexpr std::array<std::string_view, 11> kReadKeys = {"id",        "name",      "email",     "provider",
                                                        "imap_host", "imap_port", "smtp_host", "smtp_port",
                                                        "color",     "signature", "username"};
// Index 0 to 8, id up to color. It is also the shortest array form accepted, so nine values leave
// signature and username empty.
constexpr size_t kRequiredKeys = 9;

bool is_read_key(std::string_view k) {
  for (auto r : kReadKeys)
    if (r == k) return true;
  return false;
}

// Port 0 passes; 70000, -1 and 993.0 do not, and `out` then keeps its old value.
bool read_port(const json& v, uint16_t& out) {
  if (!v.is_number_unsigned()) return false;  // negatives are number_integer, fractions number_float
  auto n = v.get<uint64_t>();
  if (n > 65535) return false;
  out = static_cast<uint16_t>(n);
  return true;
}

bool read_text(const json& v, std::string& out) {
  if (!v.is_string()) return false;
  out = v.get<std::string>();
  return true;
}

// Stores value number `index` of kReadKeys into the account.
bool read_field(Account& a, size_t index, const json& v) {
  // The case numbers are positions in kReadKeys, so a key added or moved there has to change here
  // too.
  switch (index) {
    case 0: return read_text(v, a.id);
    case 1: return read_text(v, a.name);
    case 2: return read_text(v, a.email);
    case 3: return read_text(v, a.provider);
    case 4: return read_text(v, a.imap_host);
    case 5: return read_port(v, a.imap_port);
    case 6: return read_text(v, a.smtp_host);
    case 7: return read_port(v, a.smtp_port);
    case 8: return read_text(v, a.color);
    case 9: return read_text(v, a.signature);
    case 10: return read_text(v, a.username);
  }
  return false;
}

// Accepts an object, matched by key with unknown keys ignored, or an array, matched by position.
// An optional key may be absent, but if it is present with the wrong type, such as a null
// username, the account is refused.
std::optional<Account> read_account(const json& el) {
  Account a;
  if (el.is_object()) {
    for (size_t i = 0; i < kReadKeys.size(); ++i) {
      auto it = el.find(std::string(kReadKeys[i]));
      if (it == el.end()) {
        if (i < kRequiredKeys) return std::nullopt;
        continue;
      }
      if (!read_field(a, i, *it)) return std::nullopt;
    }
    return a;
  }
  if (el.is_array()) {
    if (el.size() < kRequiredKeys || el.size() > kReadKeys.size()) return std::nullopt;
    for (size_t i = 0; i < el.size(); ++i)
      if (!read_field(a, i, el[i])) return std::nullopt;
    return a;
  }
  return std::nullopt;
}

std::optional<std::string> read_whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  // An empty file still gives an empty string: inserting nothing sets the fail bit of ss, not a
  // bad bit on in.
  if (in.bad()) return std::nullopt;
  return std::move(ss).str();
}

std::string errno_text(int err) { return std::generic_category().message(err); }

// Writes all bytes to a new or truncated file and flushes it to disk, so that the rename
// that follows never exposes an empty or partial file after a crash.
Status write_file_synced(const fs::path& path, const std::string& bytes) {
  // The accounts file is private to the user (0600), whatever the umask.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The mode passed to open counts only when the file is created; a temporary file left from an
  // earlier run would keep its old mode without this call. It is skipped on a failed open, so
  // errno still belongs to open on the next line.
  if (fd >= 0) (void)::fchmod(fd, 0600);
  if (fd < 0) return file_error(errno_text(errno));
  if (!write_all(fd, bytes) || ::fsync(fd) != 0) {
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    return file_error(errno_text(err));
  }
  // Some file systems report a failed write only at close, so this result counts as well.
  if (::close(fd) != 0) return file_error(errno_text(errno));
  return {};
}

// An accounts file that exists but does not load would silently lose every account on the
// next write; it is kept under another name instead.
Status set_aside_unreadable(const fs::path& data_dir) {
  auto file = data_dir / ACCOUNTS_FILE_NAME;
  std::error_code ec;
  // Looks at the name itself without following a link, so a dangling symbolic link also counts as
  // existing and gets renamed.
  auto st = fs::symlink_status(file, ec);
  if (ec || !fs::exists(st)) return {};
  if (auto text = read_whole_file(file); text && parse_accounts(*text)) return {};

  std::string base = std::string(ACCOUNTS_BROKEN_PREFIX) + std::to_string(now_secs());
  fs::path aside = data_dir / base;
  // rename would replace an earlier set-aside file without notice. When the name ending in
  // 1700000000 is taken, the next tries end in 1700000000-1 and 1700000000-2.
  for (int n = 1; fs::exists(fs::symlink_status(aside, ec)); ++n) aside = data_dir / (base + "-" + std::to_string(n));
  if (::rename(file.c_str(), aside.c_str()) != 0) return file_error(errno_text(errno));
  return {};
}

}  // namespace

std::optional<std::vector<Account>> parse_accounts(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;

  // nlohmann keeps the last of repeated keys; a repeated key of the eleven makes the file
  // unreadable, so repeats are caught while parsing. Keys of account objects arrive at depth 2.
  std::vector<std::set<std::string>> seen;
  bool repeated = false;
  // `seen` is a stack with one set for each open object, so two accounts may both have an id, and
  // an object nested in a value does not mix its keys with those of its parent. Repeats of unknown
  // keys are let through.
  auto cb = [&](int depth, json::parse_event_t ev, json& parsed) {
    switch (ev) {
      case json::parse_event_t::object_start: seen.emplace_back(); break;
      case json::parse_event_t::object_end:
        if (!seen.empty()) seen.pop_back();
        break;
      case json::parse_event_t::key:
        if (depth == 2 && !seen.empty() && parsed.is_string()) {
          const auto& k = parsed.get_ref<const std::string&>();
          if (is_read_key(k) && !seen.back().insert(k).second) repeated = true;
        }
        break;
      default: break;
    }
    // Returning false would drop the value from the result rather than stop the parser, so a
    // repeat is only flagged here and judged after parsing.
    return true;
  };

  json root;
  try {
    root = json::parse(text.begin(), text.end(), cb, /*allow_exceptions=*/true, /*ignore_comments=*/false);
  } catch (const json::exception&) {
    return std::nullopt;
  }
  if (repeated || !root.is_array()) return std::nullopt;

  // "[]" gives an empty list, which differs from none: write_accounts_file replaces such a file
  // without setting it aside.
  std::vector<Account> list;
  list.reserve(root.size());
  for (const auto& el : root) {
    auto a = read_account(el);
    if (!a) return std::nullopt;
    list.push_back(std::move(*a));
  }
  return list;
}

void refresh_from_presets(std::vector<Account>& list) {
  for (auto& a : list) {
    // Server values from the file survive only when no preset is found; otherwise a changed preset
    // reaches existing accounts at the next load.
    if (const auto* p = provider_by_key(a.provider)) {
      a.imap_host = p->imap_host;
      a.imap_port = p->imap_port;
      a.smtp_host = p->smtp_host;
      a.smtp_port = p->smtp_port;
    }
    apply_provider(a);
  }
}

std::vector<Account> load_accounts(const fs::path& data_dir) {
  auto text = read_whole_file(data_dir / ACCOUNTS_FILE_NAME);
  // Missing and malformed files look the same to the caller. The distinction is made again at
  // write time by set_aside_unreadable, which runs the same parser.
  if (!text) return {};
  auto list = parse_accounts(*text);
  if (!list) return {};
  refresh_from_presets(*list);
  return std::move(*list);
}

// The ordered type keeps the insertion order, where plain json would sort the keys. The last three
// keys also end up in the file, but they are not in kReadKeys, so reading ignores them and derives
// them again.
nlohmann::ordered_json account_json(const Account& a) {
  nlohmann::ordered_json j;
  j["id"] = a.id;
  j["name"] = a.name;
  j["email"] = a.email;
  j["provider"] = a.provider;
  j["imap_host"] = a.imap_host;
  j["imap_port"] = a.imap_port;
  j["smtp_host"] = a.smtp_host;
  j["smtp_port"] = a.smtp_port;
  j["color"] = a.color;
  j["signature"] = a.signature;
  j["username"] = a.username;
  j["label"] = a.label;
  j["password_help"] = a.password_help;
  j["app_password"] = a.app_password;
  return j;
}

std::string serialize_account(const Account& a) {
  // With the replace handler, invalid UTF-8 in a field comes out as the replacement character; the
  // default handler would throw.
  return account_json(a).dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string accounts_file_text(const std::vector<Account>& list) {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& a : list) arr.push_back(account_json(a));
  return arr.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

Status write_accounts_file(const fs::path& data_dir, const std::vector<Account>& list) {
  auto bytes = accounts_file_text(list);
  // This must come before the final rename, which would otherwise destroy the unreadable file.
  if (auto s = set_aside_unreadable(data_dir); !s) return s;
  auto tmp = data_dir / ACCOUNTS_TMP_NAME;
  if (auto s = write_file_synced(tmp, bytes); !s) return s;
  // Both names lie in the same directory, so the rename swaps the file in one step and a reader
  // sees either the old list or the new one.
  if (::rename(tmp.c_str(), (data_dir / ACCOUNTS_FILE_NAME).c_str()) != 0) return file_error(errno_text(errno));
  return {};
}

Account clone_account(const Account& a) { return a; }

std::string login_name(const Account& a) {
  auto u = trim(a.username);
  return u.empty() ? a.email : std::string(u);
}

std::optional<size_t> find_account_by_key(const std::vector<Account>& list, std::string_view id) {
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i].id == id) return i;
  return std::nullopt;
}

namespace {

// server_field and the array form rely on this order. The first four are required, username is
// not.
constexpr std::array<std::string_view, 5> kServerKeys = {"imap_host", "imap_port", "smtp_host", "smtp_port",
                                                         "username"};

// Words the value found for an error text: true gives boolean `true`, 1.5 gives floating point
// `1.5`. Arrays and objects are named without their content.
std::string describe(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::number_integer: return "integer `" + v.dump() + "`";
    case json::value_t::number_float: return "floating point `" + v.dump() + "`";
    case json::value_t::string: return "string " + v.dump();
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

// A port of the page's server settings, any integer: one outside 1..65535 is refused later with
// a sentence of its own. An integer too long for the parser's integer types arrives as a whole
// floating-point number; it is kept as the nearest 64-bit integer, still out of range.
// Fractions and exponents within range are not typed integers.
bool read_typed_port(const json& v, int64_t& out) {
  constexpr auto top = std::numeric_limits<int64_t>::max();
  if (v.is_number_unsigned()) {
    auto n = v.get<uint64_t>();
    // Clamped, because a plain cast of a value from 2^63 up would turn negative.
    out = n > static_cast<uint64_t>(top) ? top : static_cast<int64_t>(n);
    return true;
  }
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return true;
  }
  if (!v.is_number_float()) return false;
  double d = v.get<double>();
  // Lets through only whole numbers beyond the 64-bit range: 1e19 becomes the largest integer,
  // while 993.0, 1e3 and 993.5 are refused.
  if (!std::isfinite(d) || std::trunc(d) != d || (d < 0x1p63 && d > -0x1p63)) return false;
  out = d > 0 ? top : std::numeric_limits<int64_t>::min();
  return true;
}

// Stores value number `i` of kServerKeys. On a mismatch it sets `reason` and returns false, and
// the callers stop there, so the reason describes the first bad field.
bool server_field(Servers& s, size_t i, const json& v, std::string& reason) {
  auto text = [&](std::string& out) {
    if (v.is_string()) return out = v.get<std::string>(), true;
    reason = "invalid type: " + describe(v) + ", expected a string";
    return false;
  };
  auto port = [&](int64_t& out) {
    if (read_typed_port(v, out)) return true;
    reason = "invalid type: " + describe(v) + ", expected u16";
    return false;
  };
  switch (i) {
    case 0: return text(s.imap_host);
    case 1: return port(s.imap_port);
    case 2: return text(s.smtp_host);
    case 3: return port(s.smtp_port);
    default: return text(s.username);
  }
}

}  // namespace

std::optional<Servers> server_settings_from_value(const json& v, std::string& reason) {
  Servers s;
  if (v.is_object()) {
    for (size_t i = 0; i < kServerKeys.size(); ++i) {
      auto it = v.find(std::string(kServerKeys[i]));
      if (it == v.end()) {
        // A missing username stays empty, but an explicit null goes on to server_field and is
        // refused as not being a string.
        if (i < 4) {
          reason = "missing field `" + std::string(kServerKeys[i]) + "`";
          return std::nullopt;
        }
        continue;
      }
      if (!server_field(s, i, *it, reason)) return std::nullopt;
    }
    return s;
  }
  if (v.is_array()) {
    // Four values leave username empty; the message names the full length of five all the same.
    if (v.size() < 4 || v.size() > 5) {
      reason = "invalid length " + std::to_string(v.size()) + ", expected struct Servers with 5 elements";
      return std::nullopt;
    }
    for (size_t i = 0; i < v.size(); ++i)
      if (!server_field(s, i, v[i], reason)) return std::nullopt;
    return s;
  }
  reason = "invalid type: " + describe(v) + ", expected struct Servers";
  return std::nullopt;
}

}  // namespace vrel
