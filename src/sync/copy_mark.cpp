/*
 * Takes the fingerprint of a message before it is copied, and later looks for a message with the
 * same fingerprint in the destination. read_copy_mark fetches the original's size and header and
 * asks for the destination's UID counters. CopyMark turns the result into JSON and back, so that
 * it can outlive the process. copy_present narrows the destination down with a search, then
 * fetches each candidate and puts it through the same identity_of and same_message steps. The mark
 * has to be read before the copy is made, because its uid_next is the lower bound of that search.
 */
#include "sync/copy_mark.h"

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <vector>

#include "imap/command.h"

namespace vrel {

namespace {

// PEEK keeps the fetch from setting \Seen, so taking or checking a mark leaves the read state
// alone.
constexpr std::string_view kIdentityItems = "(UID RFC822.SIZE BODY.PEEK[HEADER])";

// Lower-case hex, two digits for each byte: 0xAF gives "af". A failed digest gives an empty
// string, which same_message never accepts as a match.
std::string sha256_hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// The size and header values of one FETCH answer for kIdentityItems.
CopyMark identity_of(const imap::FetchData& f) {
  CopyMark m;
  m.size = f.rfc822_size.value_or(0);
  if (auto header = f.header_data(); header && !header->empty()) {
    m.message_id = header_field_value(*header, "Message-ID");
    m.header_sha256 = sha256_hex(*header);
  }
  return m;
}

bool same_message(const CopyMark& mark, const CopyMark& candidate) {
  // With a Message-ID in the mark, size and hash are not looked at. Without one, the candidate
  // must lack it too, and an empty hash is refused: otherwise two messages whose headers could not
  // be read would count as equal.
  if (!mark.message_id.empty()) return candidate.message_id == mark.message_id;
  return candidate.message_id.empty() && candidate.size == mark.size && !mark.header_sha256.empty() &&
         candidate.header_sha256 == mark.header_sha256;
}

// UIDNEXT and UIDVALIDITY of a mailbox, without selecting it; zero for what the server left out.
Result<std::pair<uint32_t, uint32_t>> next_uid_of(ImapConnection& c, const std::string& mailbox) {
  auto name = imap::quoted_argument(mailbox);
  if (!name) return imap::imap_error_record(name.failure());
  uint32_t uid_next = 0, uid_validity = 0;
  // The items come as a flat list of name and value pairs, hence the step of two: (UIDNEXT 120
  // UIDVALIDITY 7) gives 120 and 7. The i + 1 bound skips a last name without a value.
  auto r = c.session.run_each("STATUS " + *name + " (UIDNEXT UIDVALIDITY)", [&](imap::Response& resp) {
    if (resp.kind != imap::ResponseKind::Other || resp.name != "STATUS") return false;
    for (const auto& v : resp.values) {
      if (!v.is_list()) continue;
      for (std::size_t i = 0; i + 1 < v.list.size(); i += 2) {
        if (!v.list[i].has_text()) continue;
        auto n = v.list[i + 1].number();
        if (imap::iequals(v.list[i].text, "UIDNEXT") && n) uid_next = *n;
        if (imap::iequals(v.list[i].text, "UIDVALIDITY") && n) uid_validity = *n;
      }
    }
    return true;
  });
  if (!r) return imap::imap_error_record(r.failure());
  return std::make_pair(uid_next, uid_validity);
}

}  // namespace

std::string header_field_value(std::string_view block, std::string_view name) {
  std::string value;
  bool in_field = false;
  std::size_t pos = 0;
  while (pos < block.size()) {
    std::size_t end = block.find('\n', pos);
    std::string_view line = block.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
    pos = end == std::string_view::npos ? block.size() : end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Once the field is found, only lines starting with a space or tab still belong to it; the
    // first other line ends the search, so a repeated field is ignored. "Message-ID:" followed by
    // the line " <a@b>" gives "" + " " + "<a@b>", and the last trim leaves "<a@b>".
    if (in_field) {
      if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
        value += ' ';
        value += trim(line);
        continue;
      }
      break;
    }
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || !imap::iequals(trim(line.substr(0, colon)), name)) continue;
    value = std::string(trim(line.substr(colon + 1)));
    in_field = true;
  }
  return std::string(trim(value));
}

std::string CopyMark::to_json() const {
  nlohmann::json j = {{"uid_validity", uid_validity},
                      {"uid_next", uid_next},
                      {"size", size},
                      {"message_id", message_id},
                      {"header_sha256", header_sha256}};
  return j.dump();
}

std::optional<CopyMark> CopyMark::from_json(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Parsing is told not to throw, but at() and get() still do on a missing key or a wrong type.
  // Both ways end in nullopt, so a partly filled mark is never returned.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  try {
    CopyMark m;
    m.uid_validity = j.at("uid_validity").get<uint32_t>();
    m.uid_next = j.at("uid_next").get<uint32_t>();
    m.size = j.at("size").get<uint64_t>();
    m.message_id = j.at("message_id").get<std::string>();
    m.header_sha256 = j.at("header_sha256").get<std::string>();
    return m;
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
}

Result<CopyMark> read_copy_mark(ImapConnection& c, const std::string& source, uint32_t uid,
                                const std::string& destination) {
  if (auto s = ensure_selected(c, source); !s) return s.error();
  auto answer = c.session.uid_fetch(imap::SequenceSet::single(uid), kIdentityItems);
  if (!answer) return imap::imap_error_record(answer.failure());
  // If the answer does not contain the uid, the identity fields stay empty, and copy_present
  // answers false for such a mark.
  CopyMark mark;
  for (const auto& f : *answer)
    if (f.uid == uid) mark = identity_of(f);
  auto next = next_uid_of(c, destination);
  if (!next) return next.error();
  mark.uid_next = next->first;
  mark.uid_validity = next->second;
  return mark;
}

Result<bool> copy_present(ImapConnection& c, const std::string& destination, const CopyMark& mark) {
  // Nothing that tells the copy from another message: it cannot be recognised.
  if (mark.message_id.empty() && mark.header_sha256.empty()) return false;
  auto opened = select_folder(c, destination);
  if (!opened) return opened.error();
  // UIDs can be compared only within one UIDVALIDITY. If it has changed since the mark was read,
  // or either counter is zero, the UID bound is dropped and the whole mailbox is searched.
  const bool bounded = mark.uid_next > 0 && mark.uid_validity > 0 && opened->uid_validity == mark.uid_validity;

  using Arg = imap::ImapSession::Arg;
  std::vector<Arg> criteria;
  if (bounded) criteria.push_back(Arg::atom("UID " + std::to_string(mark.uid_next) + ":*"));
  // LARGER and SMALLER are both strict, so the pair means an exact size: 2048 becomes LARGER 2047
  // SMALLER 2049. The check for zero also keeps size - 1 from wrapping around.
  if (mark.size > 0) {
    criteria.push_back(Arg::atom("LARGER " + std::to_string(mark.size - 1)));
    criteria.push_back(Arg::atom("SMALLER " + std::to_string(mark.size + 1)));
  }
  if (!mark.message_id.empty()) {
    criteria.push_back(Arg::atom("HEADER Message-ID"));
    criteria.push_back(Arg::string(mark.message_id));
  }
  if (criteria.empty()) criteria.push_back(Arg::atom("ALL"));
  auto hits = c.session.uid_search(criteria);
  if (!hits) return imap::imap_error_record(hits.failure());
  std::vector<uint32_t> candidates;
  // With uid_next 120 and 119 as the highest UID, "120:*" still returns 119, a message that was
  // there before the copy.
  for (uint32_t uid : *hits)
    if (!bounded || uid >= mark.uid_next) candidates.push_back(uid);  // "n:*" also names the last message

  for (const auto& chunk : imap::chunk_ids(candidates, 50)) {
    auto answer = c.session.uid_fetch(imap::SequenceSet::list(chunk), kIdentityItems);
    if (!answer) return imap::imap_error_record(answer.failure());
    for (const auto& f : *answer)
      if (same_message(mark, identity_of(f))) return true;
  }
  return false;
}

}  // namespace vrel
