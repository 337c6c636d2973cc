#include "sync/search.h"

#include <algorithm>
#include <functional>

#include "store/sync_rows.h"
#include "sync/connection.h"
#include "sync/folders.h"
#include "sync/headers.h"
#include "util/text.h"

namespace vrel {

namespace {
constexpr size_t kMaxHits = 100;
}

std::string clean_server_query(std::string_view q) {
  std::string out;
  out.reserve(q.size());
  for (size_t i = 0; i < q.size(); ++i) {
    const auto b = static_cast<unsigned char>(q[i]);
    if (b == '"' || b == '\\' || b < 0x20 || b == 0x7F) continue;
    // U+0080..U+009F are C2 80..C2 9F in UTF-8.
    if (b == 0xC2 && i + 1 < q.size()) {
      const auto next = static_cast<unsigned char>(q[i + 1]);
      if (next >= 0x80 && next <= 0x9F) {
        ++i;
        continue;
      }
    }
    out.push_back(static_cast<char>(b));
  }
  return std::string(trim(out));
}

std::vector<imap::ImapSession::Arg> server_search_criteria(std::string_view folder, std::string_view cleaned) {
  using Arg = imap::ImapSession::Arg;
  const char* field = folder == "sent" || folder == "drafts" ? "TO" : "FROM";
  // The charset goes with every query, ASCII ones too: some servers decode encoded header
  // words for the comparison only when the search names one.
  std::vector<Arg> criteria;
  for (const char* a : {"CHARSET", "UTF-8", "OR", field}) criteria.push_back(Arg::atom(a));
  criteria.push_back(Arg::string(std::string(cleaned)));
  criteria.push_back(Arg::atom("SUBJECT"));
  criteria.push_back(Arg::string(std::string(cleaned)));
  return criteria;
}

Result<std::vector<uint32_t>> search_server_hits(AppState& state, const std::string& account, const std::string& folder,
                                                 const std::string& q) {
  const std::string cleaned = clean_server_query(q);
  using Hits = std::vector<uint32_t>;
  auto hits = with_connection_result<Hits>(state, account, ConnectionKind::Interactive, [&](ImapConnection& c) -> Result<Hits> {
    auto mailbox = mailbox_for_folder_key(state, account, folder);
    if (!mailbox || cleaned.empty()) return Hits{};
    if (auto st = select_folder(c, *mailbox); !st) return st.error();
    auto found = c.session.uid_search(server_search_criteria(folder, cleaned));
    if (!found) return imap::imap_error_record(found.failure());
    Hits list = std::move(found).value();
    std::sort(list.begin(), list.end(), std::greater<>());
    if (list.size() > kMaxHits) list.resize(kMaxHits);

    Hits missing;
    {
      std::lock_guard lock(state.db_mu);
      auto stored = store::local_flags(state.db, account, folder);
      if (!stored) return stored.error();
      for (uint32_t uid : list)
        if (!stored->count(uid)) missing.push_back(uid);
    }
    // Not part of the folder's list until a synchronisation or "load_more" meets them.
    if (auto n = fetch_headers(state, c, account, folder, missing, true); !n) return n.error();
    return list;
  });
  if (!hits) return hits.error();
  return std::move(hits).value();
}

}  // namespace vrel
