#include "store/message_list.h"
#include "util/mark_runs.h"
#include "util/utf8.h"

#include <limits>

namespace vrel::store {

namespace {

std::string fill(std::string_view tmpl, std::initializer_list<std::string_view> parts) {
  std::string out;
  auto it = parts.begin();
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '{' && i + 1 < tmpl.size() && tmpl[i + 1] == '}' && it != parts.end()) {
      out += *it++;
      ++i;
    } else {
      out += tmpl[i];
    }
  }
  return out;
}

// Reader failures read like the database's own texts, since they end up in the same message.
AppError bad_column(const Stmt& st, int col, std::string_view why) {
  std::string s = "Invalid column type ";
  s += why;
  s += " at index: ";
  s += std::to_string(col);
  return storage_error(s);
}

Result<std::string> text_col(const Stmt& st, int col) {
  if (st.is_null(col)) return bad_column(st, col, "Null");
  return st.text(col);
}

Result<int64_t> int_col(const Stmt& st, int col) {
  if (st.is_null(col)) return bad_column(st, col, "Null");
  return st.int64(col);
}

Result<uint32_t> u32_col(const Stmt& st, int col) {
  auto v = int_col(st, col);
  if (!v) return v.error();
  if (*v < 0 || *v > std::numeric_limits<uint32_t>::max()) {
    return storage_error("Integer " + std::to_string(*v) + " out of range at index " + std::to_string(col));
  }
  return static_cast<uint32_t>(*v);
}

// ---- the small JSON reader for to_json: [[name, address], ...] ----

struct PairListReader {
  std::string_view s;
  size_t i = 0;

  void ws() {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  }
  bool eat(char c) {
    ws();
    if (i < s.size() && s[i] == c) {
      ++i;
      return true;
    }
    return false;
  }

  bool hex4(uint32_t& v) {
    if (i + 4 > s.size()) return false;
    v = 0;
    for (int k = 0; k < 4; ++k) {
      char c = s[i++];
      v <<= 4;
      if (c >= '0' && c <= '9') v |= static_cast<uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
      else return false;
    }
    return true;
  }
  // A JSON string; `out` may be null when only the syntax matters.
  bool string(std::string* out) {
    if (!eat('"')) return false;
    size_t run = i;
    auto flush = [&](size_t end) {
      if (out) out->append(s.data() + run, end - run);
    };
    while (i < s.size()) {
      auto c = static_cast<unsigned char>(s[i]);
      if (c == '"') {
        flush(i);
        ++i;
        return true;
      }
      if (c < 0x20) return false;
      if (c != '\\') {
        ++i;
        continue;
      }
      flush(i);
      ++i;
      if (i >= s.size()) return false;
      char e = s[i++];
      char plain = 0;
      switch (e) {
        case '"': plain = '"'; break;
        case '\\': plain = '\\'; break;
        case '/': plain = '/'; break;
        case 'b': plain = '\b'; break;
        case 'f': plain = '\f'; break;
        case 'n': plain = '\n'; break;
        case 'r': plain = '\r'; break;
        case 't': plain = '\t'; break;
        case 'u': {
          uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return false;  // lone trailing surrogate
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t lo;
            if (i + 2 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return false;
            i += 2;
            if (!hex4(lo) || lo < 0xDC00 || lo > 0xDFFF) return false;
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          if (out) utf8_append(*out, cp);
          break;
        }
        default:
          return false;
      }
      if (plain && out) *out += plain;
      run = i;
    }
    return false;
  }
  // ["a", "b"]: exactly two strings.
  bool pair(std::string* name, std::string* addr) {
    return eat('[') && string(name) && eat(',') && string(addr) && eat(']');
  }
  bool list(std::string& name, std::string& addr) {
    if (!eat('[')) return false;
    if (eat(']')) return at_end();
    if (!pair(&name, &addr)) return false;
    while (eat(',')) {
      if (!pair(nullptr, nullptr)) return false;
    }
    return eat(']') && at_end();
  }
  bool at_end() {
    ws();
    return i == s.size();
  }
};

}  // namespace

// ---- statement texts ----

const std::string& folder_list_sql() {
  static const std::string sql = fill(
      "SELECT {} FROM messages m WHERE account=?1 AND folder=?2 AND transient=0 AND {} ORDER BY date DESC, uid DESC",
      {SUMMARY_COLUMNS, NOT_PENDING_FILTER});
  return sql;
}

const std::string& account_unread_sql() {
  static const std::string sql =
      fill("SELECT COUNT(*) FROM messages m WHERE {} AND {}", {UNREAD_FILTER, NOT_PENDING_FILTER});
  return sql;
}

const std::string& folder_unread_sql() {
  static const std::string sql = fill("SELECT folder, COUNT(*) FROM messages m WHERE {} AND {} GROUP BY folder",
                                      {UNREAD_FILTER, NOT_PENDING_FILTER});
  return sql;
}

std::string message_query_sql(const std::vector<uint32_t>& hits) {
  // The hit list is digits and commas only; "-1" is a UID that no row has.
  std::string list;
  for (size_t k = 0; k < hits.size(); ++k) {
    if (k) list += ',';
    list += std::to_string(hits[k]);
  }
  if (list.empty()) list = "-1";
  return fill(
      "SELECT {} FROM messages m WHERE account=?1 AND folder=?2 AND {}\n"
      "         AND ((transient=0 AND (subject LIKE ?3 OR from_name LIKE ?3 OR from_addr LIKE ?3 OR to_json LIKE ?3)) "
      "OR uid IN ({}))\n"
      "         ORDER BY date DESC LIMIT 300",
      {SUMMARY_COLUMNS, NOT_PENDING_FILTER, list});
}

// ---- row readers ----

std::optional<std::pair<std::string, std::string>> first_recipient(std::string_view to_json) {
  PairListReader r{to_json};
  std::pair<std::string, std::string> p;
  if (!r.list(p.first, p.second)) return std::nullopt;
  return p;
}

Result<MessageSummary> map_message_row(const Stmt& st) {
  MessageSummary m;
  auto to_json = text_col(st, 5);
  if (!to_json) return to_json.error();
  if (auto first = first_recipient(*to_json)) {
    m.to_name = std::move(first->first);
    m.to_addr = std::move(first->second);
  }

  std::optional<AppError> err;
  auto text_into = [&](int col, std::string& dst) {
    if (err) return;
    auto v = text_col(st, col);
    if (!v) err = v.error();
    else dst = std::move(v).value();
  };
  text_into(0, m.account);
  text_into(1, m.folder);
  if (err) return *err;
  auto uid = u32_col(st, 2);
  if (!uid) return uid.error();
  m.uid = *uid;
  text_into(3, m.from_name);
  text_into(4, m.from_addr);
  text_into(6, m.subject);
  if (err) return *err;
  auto date = int_col(st, 7);
  if (!date) return date.error();
  m.date = *date;
  bool* flags[] = {&m.seen, &m.has_att, &m.answered};
  for (int k = 0; k < 3; ++k) {
    auto v = int_col(st, 8 + k);
    if (!v) return v.error();
    *flags[k] = *v != 0;
  }
  return m;
}

Result<std::pair<std::string, std::string>> text_pair_row(const Stmt& st) {
  auto a = text_col(st, 0);
  if (!a) return a.error();
  auto b = text_col(st, 1);
  if (!b) return b.error();
  return std::pair<std::string, std::string>(std::move(a).value(), std::move(b).value());
}

Result<std::string> column_name_row(const Stmt& st) { return text_col(st, 1); }
Result<int64_t> id_row(const Stmt& st) { return int_col(st, 0); }
Result<uint32_t> uid_row(const Stmt& st) { return u32_col(st, 0); }

// ---- JSON ----

nlohmann::ordered_json summary_json(const MessageSummary& m) {
  nlohmann::ordered_json j;
  j["account"] = m.account;
  j["folder"] = m.folder;
  j["uid"] = m.uid;
  j["from_name"] = m.from_name;
  j["from_addr"] = m.from_addr;
  j["to_name"] = m.to_name;
  j["to_addr"] = m.to_addr;
  j["subject"] = m.subject;
  j["date"] = m.date;
  j["seen"] = m.seen;
  j["has_att"] = m.has_att;
  j["answered"] = m.answered;
  return j;
}

nlohmann::ordered_json summaries_json(const std::vector<MessageSummary>& list) {
  auto arr = nlohmann::ordered_json::array();
  arr.get_ref<nlohmann::ordered_json::array_t&>().reserve(list.size());
  for (const auto& m : list) arr.push_back(summary_json(m));
  return arr;
}

void write_message_key(AnswerText& out, std::string_view account, std::string_view folder, uint32_t uid) {
  out += "{\"account\":";
  append_json_string(out, account);
  out += ",\"folder\":";
  append_json_string(out, folder);
  out += ",\"uid\":";
  out.append_uint(uid);
}

void write_page_text(AnswerText& out, std::string_view text) {
  std::string scratch;
  append_json_string(out, cut_mark_runs(text, scratch));
}

void write_sender(AnswerText& out, std::string_view name, std::string_view addr) {
  out += ",\"from_name\":";
  write_page_text(out, name);
  out += ",\"from_addr\":";
  write_page_text(out, addr);
}

std::string write_message_summaries(const std::vector<MessageSummary>& list) {
  // Written directly: a full folder is tens of thousands of rows, too many for a JSON tree.
  AnswerText out;
  out.push_back('[');
  bool first = true;
  for (const auto& m : list) {
    if (!first) out.push_back(',');
    first = false;
    write_message_key(out, m.account, m.folder, m.uid);
    write_sender(out, m.from_name, m.from_addr);
    out += ",\"to_name\":";
    write_page_text(out, m.to_name);
    out += ",\"to_addr\":";
    write_page_text(out, m.to_addr);
    out += ",\"subject\":";
    write_page_text(out, m.subject);
    out += ",\"date\":";
    out.append_int(m.date);
    out += m.seen ? ",\"seen\":true" : ",\"seen\":false";
    out += m.has_att ? ",\"has_att\":true" : ",\"has_att\":false";
    out += m.answered ? ",\"answered\":true}" : ",\"answered\":false}";
  }
  out.push_back(']');
  return std::string(out.view());
}

// ---- queries ----

namespace {
// Cached statements are reset when handed out; resetting them when done as well ends their read
// transaction at once, also after a failure part way.
struct ResetOnExit {
  Stmt* st;
  ~ResetOnExit() { st->reset(); }
};
}  // namespace

Result<std::vector<MessageSummary>> list_messages(Db& db, std::string_view account, std::string_view folder) {
  auto st = db.cached(folder_list_sql());
  if (!st) return st.error();
  ResetOnExit guard{*st};
  (*st)->bind(1, account).bind(2, folder);
  return collect_rows(**st, summary_row);
}

namespace {

using namespace std::string_view_literals;

// One row of SUMMARY_COLUMNS as a JSON object, checked as map_message_row checks it and in the
// same order, so a bad row fails with the same error.
Status write_summary_row(const Stmt& st, std::string& to_name, std::string& to_addr, AnswerText& out) {
  for (int col : {5, 0, 1}) {
    if (st.is_null(col)) return bad_column(st, col, "Null");
  }
  auto uid = u32_col(st, 2);
  if (!uid) return uid.error();
  for (int col : {3, 4, 6, 7, 8, 9, 10}) {
    if (st.is_null(col)) return bad_column(st, col, "Null");
  }

  to_name.clear();
  to_addr.clear();
  PairListReader r{st.text_view(5)};
  if (!r.list(to_name, to_addr)) {
    to_name.clear();
    to_addr.clear();
  }
  write_message_key(out, st.text_view(0), st.text_view(1), *uid);
  write_sender(out, st.text_view(3), st.text_view(4));
  out += ",\"to_name\":"sv;
  write_page_text(out, to_name);
  out += ",\"to_addr\":"sv;
  write_page_text(out, to_addr);
  out += ",\"subject\":"sv;
  write_page_text(out, st.text_view(6));
  out += ",\"date\":"sv;
  out.append_int(st.int64(7));
  out += st.int64(8) ? ",\"seen\":true"sv : ",\"seen\":false"sv;
  out += st.int64(9) ? ",\"has_att\":true"sv : ",\"has_att\":false"sv;
  out += st.int64(10) ? ",\"answered\":true}"sv : ",\"answered\":false}"sv;
  return {};
}

Status write_summary_rows(Stmt& st, AnswerText& out) {
  std::string to_name, to_addr;  // reused for every row
  out.push_back('[');
  for (bool first = true;; first = false) {
    auto more = st.step();
    if (!more) return more.error();
    if (!*more) break;
    if (!first) out.push_back(',');
    if (auto s = write_summary_row(st, to_name, to_addr, out); !s) return s;
  }
  out.push_back(']');
  return {};
}

}  // namespace

Status write_folder_list(Db& db, std::string_view account, std::string_view folder, AnswerText& out) {
  auto st = db.cached(folder_list_sql());
  if (!st) return st.error();
  ResetOnExit guard{*st};
  (*st)->bind(1, account).bind(2, folder);
  return write_summary_rows(**st, out);
}

Status write_message_query(Db& db, std::string_view account, std::string_view folder, std::string_view q,
                           const std::vector<uint32_t>& hits, AnswerText& out) {
  std::string pattern = "%" + clean_search_text(q) + "%";
  auto st = db.prepare(message_query_sql(hits));
  if (!st) return st.error();
  st->bind(1, account).bind(2, folder).bind(3, pattern);
  return write_summary_rows(*st, out);
}

std::string clean_search_text(std::string_view q) {
  std::string out;
  out.reserve(q.size());
  for (char c : q)
    if (c != '%' && c != '_') out += c;
  return out;
}

Result<std::vector<MessageSummary>> message_query(Db& db, std::string_view account, std::string_view folder,
                                                  std::string_view q, const std::vector<uint32_t>& hits) {
  std::string pattern = "%" + clean_search_text(q) + "%";
  auto st = db.prepare(message_query_sql(hits));
  if (!st) return st.error();
  st->bind(1, account).bind(2, folder).bind(3, pattern);
  return collect_rows(*st, summary_row);
}

Result<uint32_t> account_unread(Db& db, std::string_view account) {
  auto st = db.prepare(account_unread_sql());
  if (!st) return st.error();
  st->bind(1, account);
  auto row = st->step();
  if (!row) return row.error();
  if (!*row) return storage_error("Query returned no rows");
  return u32_col(*st, 0);
}

std::vector<std::pair<std::string, uint32_t>> unread_counts(Db& db, const std::vector<std::string>& account_ids) {
  std::vector<std::pair<std::string, uint32_t>> out;
  out.reserve(account_ids.size());
  for (const auto& id : account_ids) {
    auto n = account_unread(db, id);
    out.emplace_back(id, n ? *n : 0);
  }
  return out;
}

Result<std::vector<std::pair<std::string, uint32_t>>> folder_unread(Db& db, std::string_view account) {
  auto st = db.cached(folder_unread_sql());
  if (!st) return st.error();
  ResetOnExit guard{*st};
  (*st)->bind(1, account);
  return collect_rows(**st, [](const Stmt& s) -> Result<std::pair<std::string, uint32_t>> {
    auto key = text_col(s, 0);
    if (!key) return key.error();
    auto n = u32_col(s, 1);
    if (!n) return n.error();
    return std::pair<std::string, uint32_t>(std::move(key).value(), *n);
  });
}

std::optional<std::string> stored_raw(Db& db, std::string_view account, std::string_view folder, uint32_t uid) {
  auto st = db.prepare("SELECT raw FROM messages WHERE account=?1 AND folder=?2 AND uid=?3");
  if (!st) return std::nullopt;
  st->bind(1, account).bind(2, folder).bind(3, static_cast<int64_t>(uid));
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  return st->blob(0);
}

}  // namespace vrel::store
