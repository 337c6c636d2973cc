/*
 * Builds the complete message, with its envelope, from an account and what the user composed.
 * build_message checks the addresses, reads the attachment files into memory, gathers everything
 * in a MessageLayout and lets write_message turn that into bytes. The first failure ends the build
 * with its error, so a caller gets either a whole message or none. Drafts take the same path with
 * looser recipient checks and no size limit.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "files/disk.h"
#include "files/file_info.h"
#include "files/names.h"
#include "accounts/address.h"
#include "mail/mime_write.h"
#include "mail/outgoing.h"
#include "mail/recipients.h"
#include "util/clock.h"
#include "util/text.h"
#include "util/utf8.h"

namespace vrel {

namespace {

AppError unreadable_file(const std::string& shown) {
  return AppError::input("Filen \"" + shown + "\" kunde inte läsas. Den kan ha flyttats eller tagits bort.");
}

// Files the program itself put into its private folder could have been swapped for a link by
// another program; those are opened without following one.
bool inside_private_folder(const std::filesystem::path& path) {
  auto base = private_folder_base();
  if (!base) return false;
  // Both paths are normalised as text and compared component by component, so "vrel-bilagor-2"
  // does not match and ".." is resolved without touching the disk.
  const auto folder = (*base / "vrel-bilagor").lexically_normal();
  const auto p = path.lexically_normal();
  auto f = folder.begin();
  auto it = p.begin();
  for (; f != folder.end(); ++f, ++it)
    if (it == p.end() || *it != *f) return false;
  return true;
}

// Fills the header list and the envelope in one pass. It appends to env_to, so calling it for To
// before Cc sets the envelope order.
std::vector<MailboxText> mailboxes(const std::vector<Recipient>& list, std::vector<std::string>& env_to) {
  std::vector<MailboxText> out;
  for (const auto& r : list) {
    out.push_back({r.name, r.address});
    env_to.push_back(r.address);
  }
  return out;
}

// Removes any run of angle brackets at both ends, so the caller can add exactly one pair:
// "<<a@b>>" and "a@b" both give "a@b".
std::string strip_angles(std::string_view id) {
  size_t a = 0, b = id.size();
  while (a < b && (id[a] == '<' || id[a] == '>')) ++a;
  while (b > a && (id[b - 1] == '<' || id[b - 1] == '>')) --b;
  return std::string(id.substr(a, b - a));
}

}  // namespace

Result<OutgoingAttachment> read_attachment_file(const std::string& path_text) {
  const std::filesystem::path path(path_text);
  // "a/b/" names b, as the chip showed it.
  const std::string component = utf8_lossy(last_path_component(path_text));
  const bool ordinary = !component.empty();
  int flags = O_RDONLY | O_CLOEXEC;
  // With this flag open fails when the last component is a symbolic link, which is reported like
  // any unreadable file.
  if (inside_private_folder(path)) flags |= O_NOFOLLOW;
  int fd = ::open(path_text.c_str(), flags);
  if (fd < 0) return unreadable_file(component);
  std::string bytes;
  struct stat st{};
  // Asks the open descriptor, not the path, so the answer concerns the very file that is read. A
  // directory can be opened for reading but is refused here.
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    bytes.resize(static_cast<size_t>(st.st_size));
    size_t got = 0;
    for (;;) {
      // st_size is only a first guess, since a file may grow meanwhile. For 1000 bytes the first
      // read can fill the buffer, which grows to 66,536; the next read returns 0 and the resize
      // below cuts it back to 1000.
      if (got == bytes.size()) bytes.resize(bytes.size() + 65536);
      ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        ok = false;
        break;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
    }
    bytes.resize(got);
  }
  ::close(fd);
  if (!ok) return unreadable_file(component);
  OutgoingAttachment a;
  a.name = ordinary ? component : "bilaga";
  a.mime = mime_type_for_file_name(a.name);
  a.bytes = std::move(bytes);
  return a;
}

Result<OutgoingMessage> build_message(const Account& account, const Compose& compose,
                                      std::vector<OutgoingAttachment> forwarded,
                                      const std::optional<ReplyReferences>& reply, bool draft) {
  // 1. Sender.
  if (!is_mail_address(account.email)) return AppError::other(std::string(BAD_ACCOUNT_ADDRESS_MESSAGE));
  MessageLayout m;
  m.from.address = account.email;
  // A name of blanks only is left out, so From holds the bare address.
  if (!trim(account.name).empty()) m.from.name = account.name;

  // 2-3. Recipients.
  auto to = check_address(compose.to, !draft);
  if (!to) return to.error();
  auto cc = check_address(compose.cc, !draft);
  if (!cc) return cc.error();
  if (!draft && to->empty() && cc->empty()) return AppError::input(std::string(NO_RECIPIENTS_MESSAGE));

  OutgoingMessage out;
  out.env_from = account.email;
  m.to = mailboxes(*to, out.env_to);
  m.cc = mailboxes(*cc, out.env_to);

  // 4. Headers.
  m.subject = std::string(trim(compose.subject));
  m.date = now_secs();
  m.message_id = "<" + message_id_token() + "@" + message_id_host() + ">";
  if (reply && !reply->message_id.empty()) {
    m.in_reply_to = "<" + strip_angles(reply->message_id) + ">";
    m.references = reply->references;
  }

  // 5-6. Attachments: the files first, then the forwarded parts.
  for (const auto& path : compose.attachments) {
    auto a = read_attachment_file(path);
    if (!a) return a.error();
    m.attachments.push_back(std::move(a).value());
  }
  for (auto& f : forwarded) m.attachments.push_back(std::move(f));

  // 7. Size limit, sending only.
  if (!draft) {
    // Counts the bytes before encoding, forwarded parts included; base64 makes the sent message
    // about a third larger.
    uint64_t total = 0;
    for (const auto& a : m.attachments) total += a.bytes.size();
    if (total > MAX_ATTACHMENT_BYTES) return AppError::input(std::string(ATTACHMENTS_TOO_LARGE_MESSAGE));
  }

  // 8. Body.
  m.text = compose.body;
  // HTML that is blank after trimming leaves m.html unset, and write_message then writes no HTML
  // alternative.
  if (compose.body_html) {
    auto html = trim(*compose.body_html);
    if (!html.empty()) m.html = std::string(html);
  }

  // 9. Serialise.
  auto raw = write_message(m);
  if (!raw) return raw.error();
  out.raw = std::move(raw).value();
  return out;
}

}  // namespace vrel
