/*
 * Turns the server's mailbox list into a role map and a list of the user's own folders. One pass
 * over the list gathers role candidates by attribute and by name, together with the entries that
 * may be shown. The roles are then settled, missing mailboxes are requested through the callback,
 * and what holds no role becomes a user folder. That order matters: the user folders can be picked
 * only once the roles are final. Apart from constant tables, nothing is kept between calls.
 */
#include "sync/folder_roles.h"

#include <glib.h>

#include <array>
#include <map>
#include <set>

#include "imap/mailbox_name.h"
#include "util/text.h"

namespace vrel {

namespace {

// Spam is looked up here but is absent from kCreate, so a server without a spam mailbox simply
// gets no such role.
constexpr std::array<const char*, 4> kRoleOrder = {"sent", "drafts", "trash", "spam"};

// Keys must be in lower case, since the lookup uses a name already lowered by unicode_lower. An
// entry with a capital letter would never match.
const std::map<std::string, std::string>& role_names() {
  static const std::map<std::string, std::string> names = {
      {"sent", "sent"}, {"skickat", "sent"}, {"skickade", "sent"}, {"sent mail", "sent"}, {"sent items", "sent"},
      {"sent messages", "sent"}, {"skickade objekt", "sent"}, {"skickade meddelanden", "sent"},
      {"draft", "drafts"}, {"drafts", "drafts"}, {"utkast", "drafts"},
      {"trash", "trash"}, {"deleted", "trash"}, {"borttaget", "trash"}, {"papperskorg", "trash"},
      {"deleted items", "trash"}, {"papperskorgen", "trash"}, {"deleted messages", "trash"},
      {"borttagna objekt", "trash"}, {"borttagna meddelanden", "trash"},
      {"junk", "spam"}, {"spam", "spam"}, {"skräp", "spam"}, {"junk email", "spam"}, {"skräppost", "spam"},
      {"junk e-mail", "spam"},
  };
  return names;
}

const std::map<std::string, std::string>& special_use() {
  static const std::map<std::string, std::string> m = {
      {"\\sent", "sent"}, {"\\drafts", "drafts"}, {"\\trash", "trash"}, {"\\junk", "spam"}};
  return m;
}

// Lowers letters beyond ASCII too, so that "SKRÄP" finds "skräp". GLib allocates the result, which
// is copied and then freed here.
std::string unicode_lower(const std::string& s) {
  gchar* l = g_utf8_strdown(s.c_str(), static_cast<gssize>(s.size()));
  std::string out = l ? l : s;
  g_free(l);
  return out;
}

std::string ascii_upper_copy(std::string_view s) { return imap::ascii_upper(s); }

// With "." as delimiter, "INBOX.Skickat" gives "Skickat". Without a delimiter the hierarchy is
// flat and the whole name is used.
std::string last_component(const std::string& decoded, const std::optional<std::string>& delim) {
  if (!delim || delim->empty()) return decoded;
  auto pos = decoded.rfind(*delim);
  if (pos == std::string::npos) return decoded;
  return decoded.substr(pos + delim->size());
}

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

}  // namespace

std::string user_folder_label(const std::string& name, const std::optional<std::string>& delimiter) {
  std::string decoded = decode_mailbox_name(name);
  // An empty delimiter must be caught here: find would match it at start each time and the loop
  // below would never advance.
  if (!delimiter || delimiter->empty()) return decoded;
  std::vector<std::string> pieces;
  size_t start = 0;
  for (;;) {
    size_t pos = decoded.find(*delimiter, start);
    std::string piece = decoded.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
    if (!piece.empty()) pieces.push_back(piece);
    if (pos == std::string::npos) break;
    start = pos + delimiter->size();
  }
  // "INBOX.Work.2024" split at "." becomes "Work › 2024". A lone "INBOX" is kept, as dropping it
  // would leave an empty label.
  if (pieces.size() >= 2 && ascii_lower(pieces.front()) == "inbox") pieces.erase(pieces.begin());
  std::string label;
  for (size_t i = 0; i < pieces.size(); ++i) {
    if (i) label += " \u203A ";
    label += pieces[i];
  }
  return label;
}

bool unselectable(const imap::ListEntry& mb) {
  for (const auto& a : mb.attributes) {
    const std::string l = ascii_lower(a);
    if (l == "\\noselect" || l == "\\nonexistent") return true;
  }
  return mb.name.find_first_of("\r\n") != std::string::npos;
}

DiscoveredFolders assign_folder_roles(const std::vector<imap::ListEntry>& listed,
                                      const std::function<bool(const std::string&)>& create,
                                      const std::optional<PersonalNamespace>& personal) {
  std::string delimiter = "/";
  bool inbox_children = false;
  std::map<std::string, std::string> by_use, by_name;
  std::vector<FolderEntry> entries;

  for (const auto& mb : listed) {
    if (unselectable(mb)) continue;

    if (mb.delimiter) {
      delimiter = *mb.delimiter;
      // True for "INBOX.Sent" with delimiter ".", but not for "INBOX" itself. It later decides
      // where mailboxes are created when no namespace prefix is known.
      if (starts_with(ascii_upper_copy(mb.name), "INBOX" + delimiter)) inbox_children = true;
    }
    for (const auto& a : mb.attributes) {
      auto it = special_use().find(ascii_lower(a));
      // The first mailbox listed with an attribute keeps the role; later ones with the same
      // attribute do not replace it. The name lookup below follows the same rule.
      if (it != special_use().end() && !by_use.count(it->second)) by_use[it->second] = mb.name;
    }
    std::string last = unicode_lower(last_component(decode_mailbox_name(mb.name), mb.delimiter));
    if (auto it = role_names().find(last); it != role_names().end() && !by_name.count(it->second))
      by_name[it->second] = mb.name;

    // Hidden affects only the user folder list. A mailbox such as "[Gmail]/Sent Mail" can still
    // hold a role, because the candidates were gathered above.
    bool hidden = false;
    for (const auto& a : mb.attributes) {
      auto l = ascii_lower(a);
      if (l == "\\all" || l == "\\flagged" || l == "\\important") hidden = true;
    }
    auto upper = ascii_upper_copy(mb.name);
    if (starts_with(upper, "[GMAIL]") || starts_with(upper, "[GOOGLE MAIL]")) hidden = true;
    entries.push_back({mb.name, mb.delimiter, hidden});
  }

  DiscoveredFolders out;
  out.roles["inbox"] = "INBOX";
  for (const char* role : kRoleOrder) {
    // The server's own attribute goes before a guess from the name. With "Archive" marked \Sent
    // and another mailbox called "Sent", "Archive" gets the role and "Sent" stays a user folder.
    if (auto it = by_use.find(role); it != by_use.end())
      out.roles[role] = it->second;
    else if (auto jt = by_name.find(role); jt != by_name.end())
      out.roles[role] = jt->second;
  }

  static const std::array<std::pair<const char*, const char*>, 3> kCreate = {
      {{"sent", "Sent"}, {"drafts", "Drafts"}, {"trash", "Trash"}}};
  for (const auto& [role, word] : kCreate) {
    if (out.roles.count(role)) continue;
    // A prefix "INBOX." gives "INBOX.Sent". Without a prefix, existing children of INBOX and
    // delimiter "." lead to the same name; otherwise it is plain "Sent".
    std::string name = personal && !personal->prefix.empty() ? personal->prefix + word
                       : inbox_children                        ? "INBOX" + delimiter + word
                                                               : std::string(word);
    // An empty callback counts as a refusal. The reason is left blank here, and discover_folders
    // fills it in by matching the name.
    if (create && create(name))
      out.roles[role] = name;
    else
      out.refused.push_back({role, name, ""});
  }

  std::set<std::string> role_mailboxes;
  for (const auto& [role, name] : out.roles) role_mailboxes.insert(name);
  for (const auto& e : entries) {
    if (e.hidden || ascii_lower(e.name) == "inbox" || role_mailboxes.count(e.name)) continue;
    // The key carries the undecoded server name, because mailbox_for_folder_key strips "u:" and
    // hands the rest back as the mailbox to use.
    out.user_folders.push_back({"u:" + e.name, user_folder_label(e.name, e.delimiter)});
  }
  return out;
}

}  // namespace vrel
