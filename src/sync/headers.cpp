#include "sync/headers.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>

#include <glib.h>

#include "mail/header_parse.h"
#include "store/contacts.h"
#include "store/sync_rows.h"
#include "sync/chunk_writer.h"
#include "util/clock.h"
#include "util/fault_point.h"
#include "util/text.h"

namespace vrel {

namespace {

int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool read_number(std::string_view s, size_t& pos, size_t min_digits, size_t max_digits, int64_t& out) {
  size_t start = pos;
  out = 0;
  while (pos < s.size() && pos - start < max_digits && std::isdigit(static_cast<unsigned char>(s[pos])))
    out = out * 10 + (s[pos++] - '0');
  return pos - start >= min_digits;
}

bool expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

std::string strip_angle_ends(std::string s) {
  size_t b = 0, e = s.size();
  while (b < e && (s[b] == '<' || s[b] == '>')) ++b;
  while (e > b && (s[e - 1] == '<' || s[e - 1] == '>')) --e;
  return s.substr(b, e - b);
}

}  // namespace

std::optional<int64_t> parse_internal_date(std::string_view s) {
  static constexpr std::array<const char*, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  size_t pos = 0;
  while (pos < s.size() && s[pos] == ' ') ++pos;  // a day may be padded with a space
  int64_t day, year, hh, mm, ss, zone;
  if (!read_number(s, pos, 1, 2, day) || !expect(s, pos, '-')) return std::nullopt;
  if (pos + 3 > s.size()) return std::nullopt;
  int month = -1;
  for (int i = 0; i < 12 && month < 0; ++i)
    if (g_ascii_strncasecmp(s.data() + pos, months[i], 3) == 0) month = i + 1;
  if (month < 0) return std::nullopt;
  pos += 3;
  if (!expect(s, pos, '-') || !read_number(s, pos, 4, 4, year) || !expect(s, pos, ' ')) return std::nullopt;
  if (!read_number(s, pos, 2, 2, hh) || !expect(s, pos, ':') || !read_number(s, pos, 2, 2, mm) ||
      !expect(s, pos, ':') || !read_number(s, pos, 2, 2, ss) || !expect(s, pos, ' '))
    return std::nullopt;
  if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return std::nullopt;
  bool west = s[pos++] == '-';
  if (!read_number(s, pos, 4, 4, zone) || pos != s.size()) return std::nullopt;
  if (day < 1 || day > 31 || hh > 23 || mm > 59 || ss > 60) return std::nullopt;
  int64_t offset = (zone / 100) * 3600 + (zone % 100) * 60;
  int64_t local = days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
                  hh * 3600 + mm * 60 + ss;
  return west ? local + offset : local - offset;
}

namespace {

// A header section bigger than this is not kept whole: real ones are far smaller, and a server
// must not make one message cost unbounded memory.
constexpr size_t kMaxHeaderBytes = 1u << 20;

// The fields a row is made of; of each name only the last one counts.
constexpr std::array<std::string_view, 8> kRowFields = {"Message-ID", "In-Reply-To", "Date", "Content-Type",
                                                        "From", "Subject", "To", "Cc"};

// The field cut to at most `limit` bytes: at the last line end, comma or white space in its
// last 4 KiB when there is one, so that no word or address is left half, else at the end of
// a UTF-8 character.
std::string_view cut_field(std::string_view field, size_t limit) {
  if (field.size() <= limit) return field;
  std::string_view head = field.substr(0, limit);
  size_t floor = limit > 4096 ? limit - 4096 : 0;
  size_t at = head.find_last_of(",\n \t");
  if (at != std::string_view::npos && at >= floor) {
    head = head.substr(0, at);
    while (!head.empty() && head.back() == '\r') head.remove_suffix(1);
    return head;
  }
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(field[end]) & 0xC0) == 0x80) --end;
  return head.substr(0, end);
}

// A section over the cap keeps, of the fields a row needs, what fits: the last field of each
// of those names, the smaller ones whole and the larger ones cut to an equal share of what is
// left. Cutting the section at a line end instead dropped every field after the cut.
std::string capped_header(std::string_view data) {
  if (data.size() <= kMaxHeaderBytes) return std::string(data);
  std::array<std::string_view, kRowFields.size()> last{};
  size_t pos = 0;
  while (auto next = next_header_field(data, pos)) {
    const std::string_view field = *next;
    size_t colon = field.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = trim(field.substr(0, colon));
    for (size_t k = 0; k < kRowFields.size(); ++k)
      if (name.size() == kRowFields[k].size() && g_ascii_strncasecmp(name.data(), kRowFields[k].data(), name.size()) == 0)
        last[k] = field;
  }
  std::array<size_t, kRowFields.size()> order{};
  for (size_t k = 0; k < order.size(); ++k) order[k] = k;
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) { return last[a].size() < last[b].size(); });
  std::array<std::string_view, kRowFields.size()> kept{};
  size_t left = kMaxHeaderBytes - 2, fields = order.size();
  for (size_t k : order) {
    // Each cut field gets a line end of its own.
    const size_t share = left / fields--;
    kept[k] = cut_field(last[k], share > 2 ? share - 2 : 0);
    left -= std::min(left, kept[k].size() + 2);
  }
  std::string out;
  out.reserve(kMaxHeaderBytes);
  for (auto f : kept) {
    if (f.empty()) continue;
    out.append(f);
    if (out.back() != '\n') out.append("\r\n");
  }
  out.append("\r\n");
  return out;
}

// The parsed header section; when the parse itself fails (out of memory), what can be read of
// it without the parser, so that the message still gets its row and the fetch goes on.
HeaderFields parse_or_salvage(const std::string& bytes, bool want_date) {
  try {
    // The step names the message by the start of its header, so a test can fail one of them.
    fault_point("header-parse " + bytes.substr(0, std::min<size_t>(bytes.size(), 256)));
    auto h = parse_header_section(bytes, want_date);
    return h ? std::move(*h) : HeaderFields{};  // unreadable: the empty values, never none
  } catch (const std::exception&) {
    return raw_header_fields(bytes);
  }
}

// The parsed header section of a response, or none when it carries none.
std::optional<HeaderFields> parse_fetched_header(const imap::FetchData& f) {
  auto data = f.header_data();
  if (!data) return std::nullopt;
  const bool has_date = f.internal_date && parse_internal_date(*f.internal_date);
  // The Date header is only the fallback for a missing or unreadable INTERNALDATE.
  return parse_or_salvage(capped_header(*data), /*want_date=*/!has_date);
}

}  // namespace

FetchedHeaderRow header_row_from(const imap::FetchData& f, const std::optional<HeaderFields>& header,
                                 const std::string& account, const std::string& folder, bool transient, int64_t now) {
  std::optional<int64_t> date;
  if (f.internal_date) date = parse_internal_date(*f.internal_date);

  FetchedHeaderRow out;
  store::HeaderRow& row = out.row;
  row.account = account;
  row.folder = folder;
  row.uid = f.uid.value_or(0);
  row.has_header = header.has_value();
  if (header) {
    const HeaderFields& h = *header;
    if (!h.from.empty()) {
      row.from_name = h.from.front().name;
      row.from_addr = h.from.front().addr;
    }
    out.to = h.to;
    out.cc = h.cc;
    if (h.subject) row.subject = std::string(trim(*h.subject));
    row.has_att = h.multipart_mixed;
    if (h.message_id) row.message_id = *h.message_id;
    if (!h.in_reply_to.empty()) row.in_reply_to = strip_angle_ends(h.in_reply_to.front());
    if (!date && h.date) date = h.date;
  }
  row.to_json = address_list_json(out.to);
  row.cc_json = address_list_json(out.cc);
  row.date = date.value_or(now);
  row.seen = f.has_flag("\\Seen");
  row.answered = f.has_flag("\\Answered");
  // A size past 32 bits saturates rather than wrapping to a small number.
  row.size = static_cast<uint32_t>(std::min<uint64_t>(f.rfc822_size.value_or(0), UINT32_MAX));
  row.transient = transient;
  return out;
}

FetchedHeaderRow header_row_from_fetch(const imap::FetchData& f, const std::string& account, const std::string& folder,
                                       bool transient, int64_t now) {
  return header_row_from(f, parse_fetched_header(f), account, folder, transient, now);
}

namespace {

// The answer of one chunk as it arrives. Responses about one message (a flag update before or
// after its data) are merged; of the header section only its first 1 MiB is kept, and it is
// parsed later, on the writing thread, so that reading the next answer is not held up.
struct ChunkAnswer {
  struct Header {
    std::string bytes;
    bool want_date;  // the Date header is only the fallback for a missing or unreadable INTERNALDATE
  };
  imap::SequenceSet set;
  imap::FetchMerger merged;
  std::vector<std::optional<Header>> headers;  // by merged entry

  explicit ChunkAnswer(const std::vector<uint32_t>& uids) : set(imap::SequenceSet::list(uids)) {}

  void add(imap::FetchData&& f) {
    std::optional<Header> h;
    if (auto data = f.header_data()) {
      const bool has_date = f.internal_date && parse_internal_date(*f.internal_date);
      h = Header{capped_header(*data), !has_date};
    }
    for (auto& item : f.items)
      if (item.value.type == imap::Value::Type::String) std::string().swap(item.value.text);
    const size_t at = merged.add(std::move(f));
    if (headers.size() <= at) headers.resize(at + 1);
    if (h && !headers[at]) headers[at] = std::move(h);
  }

  // Only answers for the UIDs asked for count: a flag change the server reports unasked for
  // another message must not create or change rows.
  std::vector<FetchedHeaderRow> rows(const std::string& account, const std::string& folder, bool transient) {
    std::vector<FetchedHeaderRow> out;
    const int64_t now = now_secs();
    const auto& entries = merged.entries();
    for (size_t k = 0; k < entries.size(); ++k) {
      const auto& f = entries[k];
      if (!f.uid || !set.contains(*f.uid)) continue;
      std::optional<HeaderFields> fields;
      if (k < headers.size() && headers[k]) {
        fields = parse_or_salvage(headers[k]->bytes, headers[k]->want_date);
        std::string().swap(headers[k]->bytes);
      }
      out.push_back(header_row_from(f, fields, account, folder, transient, now));
    }
    return out;
  }
};

}  // namespace

Result<int64_t> fetch_headers(AppState& state, ImapConnection& c, const std::string& account,
                              const std::string& folder, const std::vector<uint32_t>& uids, bool transient) {
  int64_t count = 0;  // written by the writer only, read after it finished
  const auto chunks = imap::chunk_ids(uids, 50);
  // The next chunk's FETCH goes out before the answer of the one before is read, so the server
  // never waits for us between commands; while one chunk's rows are written, the next answer is
  // read. One command is ahead at most, and the commands and their order stay as they are.
  ChunkWriter writer(chunks.size() > 1);
  auto send = [&](size_t i) -> Result<std::string> {
    auto command = imap::cmd::uid_fetch(imap::SequenceSet::list(chunks[i]), imap::kHeaderItems);
    if (!command) return imap::imap_error_record(command.failure());
    auto tag = c.session.send_command(*command);
    if (!tag) return imap::imap_error_record(tag.failure());
    return *tag;
  };
  // A failure ends the fetch; the chunks answered before it are written first, and a store
  // failure among them is what the fetch reports, since it came first.
  auto fail = [&](AppError e) -> Result<int64_t> {
    if (auto w = writer.finish(); !w) return w.error();
    return e;
  };
  if (chunks.empty()) return count;
  auto first = send(0);
  if (!first) return first.error();
  std::string next_tag = *first;
  auto current = std::make_unique<ChunkAnswer>(chunks[0]);
  for (size_t i = 0; i < chunks.size(); ++i) {
    const std::string tag = next_tag;
    std::unique_ptr<ChunkAnswer> ahead;
    if (i + 1 < chunks.size()) {
      auto sent = send(i + 1);
      if (!sent) return fail(sent.error());
      next_tag = *sent;
      ahead = std::make_unique<ChunkAnswer>(chunks[i + 1]);
    }
    auto answer = c.session.await_each(tag, [&](imap::Response& r) {
      if (r.kind == imap::ResponseKind::Expunge) {
        current->merged.expunged(r.number);
        if (ahead) ahead->merged.expunged(r.number);
        return false;
      }
      if (r.kind != imap::ResponseKind::Fetch) return false;
      // The server may send the answers of the command ahead before this one is complete.
      if (ahead && r.fetch.uid && ahead->set.contains(*r.fetch.uid)) {
        ahead->add(std::move(r.fetch));
        return true;
      }
      // A response naming another UID is about another message (and is not kept); one without
      // a UID may still belong to a requested message through its sequence number.
      if (r.fetch.uid && !current->set.contains(*r.fetch.uid)) return false;
      current->add(std::move(r.fetch));
      return true;
    });
    if (!answer) return fail(imap::imap_error_record(answer.failure()));
    std::shared_ptr<ChunkAnswer> done = std::move(current);
    auto write = [&state, &account, &folder, transient, &count, done]() -> Status {
      const auto rows = done->rows(account, folder, transient);  // parsed before the lock is taken
      std::lock_guard lock(state.db_mu);
      store::WriteBatch batch(state.db);
      for (const auto& [row, to, cc] : rows) {
        if (auto s = store::upsert_header_row(state.db, row); !s) return s.error();
        if (folder == "sent" && !transient) {
          for (const auto* list : {&to, &cc})
            for (const auto& e : *list)
              if (auto s = store::record_contact(state.db, account, e.name, e.addr, row.date); !s) return s.error();
        }
        ++count;
      }
      return {};
    };
    if (auto w = writer.submit(std::move(write)); !w) return w.error();
    current = std::move(ahead);
  }
  if (auto w = writer.finish(); !w) return w.error();
  return count;
}

}  // namespace vrel
