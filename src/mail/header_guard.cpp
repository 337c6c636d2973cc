#include "mail/header_guard.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <span>
#include <unordered_map>
#include <vector>

#include "mail/header_parse.h"
#include "mail/media_type.h"
#include "mail/mime_parts.h"
#include "util/text.h"

namespace vrel::mime {

namespace {

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && g_ascii_strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool is_address_name(std::string_view name) {
  for (std::string_view n : {"From", "To", "Cc", "Bcc", "Reply-To", "Sender"})
    if (same_name(name, n)) return true;
  return false;
}

// Read by GMime in a message's header section only.
bool is_message_field(std::string_view name) {
  return same_name(name, "Date") || same_name(name, "Subject") || same_name(name, "Message-ID");
}

// Read by GMime in every header section: a message's own ones go to its part.
bool is_content_field(std::string_view name) {
  for (std::string_view n :
       {"Content-ID", "Content-Description", "Content-Location", "Content-MD5", "Content-Transfer-Encoding"})
    if (same_name(name, n)) return true;
  return false;
}

bool is_parameter_field(std::string_view name) { return same_name(name, "Content-Type") || same_name(name, "Content-Disposition"); }

bool has_unread_prefix(std::string_view name) {
  return name.size() >= kUnreadPrefix.size() && starts_with_ascii_ci(name, kUnreadPrefix);
}

// Put by the guard after "Content-Type: application/octet-stream" where a container nested too
// deep has no Content-Type of its own (a digest's part); both go when the guard is undone.
constexpr std::string_view kNestingMarker = "Nesting";


bool is_lwsp(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// GMime's content scanner keeps at least 128 bytes of a line in its 4 KB read buffer before it
// cuts the line where the buffer ends; the piece after a cut is then checked for a boundary as
// if it began a line (the piece before it too, when nothing follows in the buffer). Where the
// buffer ends depends on all that came before, so a line longer than this (a little below it,
// to be safe) is read as if it could be cut anywhere.
constexpr size_t kScanAhead = 120;

// One field of a header section: where it starts and ends in the text (line ends included), its
// name and its value.
struct Field {
  size_t begin = 0, end = 0;
  std::string_view name, value;
};

// A field as GMime reads one: a name (empty too) without control characters or inner blanks
// (blanks may stand before the colon), then ":". GMime drops any other line where a field should begin (one
// that begins with a bare CR, say), so the guard neither renames nor counts it.
std::optional<Field> field_at(std::string_view text, std::string_view field) {
  bool blank = false;
  size_t colon = 0;
  for (; colon < field.size() && field[colon] != ':'; ++colon) {
    const unsigned char c = static_cast<unsigned char>(field[colon]);
    if (c == ' ' || c == '\t') blank = true;
    else if (blank || c < 32 || c == 127) return std::nullopt;
  }
  if (colon == field.size()) return std::nullopt;
  std::string_view name = field.substr(0, colon);
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  const size_t begin = static_cast<size_t>(field.data() - text.data());
  return Field{begin, begin + field.size(), name, field.substr(colon + 1)};
}

std::string_view strip_lwsp_end(std::string_view s) {
  while (!s.empty() && is_lwsp(s.back())) s.remove_suffix(1);
  return s;
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c != '\r' && c != '\n') out += c;
  }
  return out + "\"";
}

// What GMime reads in place of a long Content-Type or Content-Disposition value: the type as
// GMime's parser reads it (no comment, nothing when it reads none, so that it reads none here
// either), and of a Content-Type the boundary and charset, as the whole value has them.
std::string short_parameter_value(std::string_view name, std::string_view value) {
  if (!same_name(name, "Content-Type")) return std::string(gmime_disposition_token(value));
  auto t = gmime_media_type(value);
  if (!t) return {};
  std::string out = std::string(t->type) + "/" + std::string(t->subtype);
  const size_t params = before_parameters(value).size();
  for (std::string_view p : {"boundary", "charset"})
    if (auto v = plain_parameter(value, params, p, NameCase::Ignored)) out += "; " + std::string(p) + "=" + quoted(*v);
  return out;
}

// Whether a Content-Type or Content-Disposition goes to GMime in its short form: when it is
// long, or when the fields of its name in its section are long together (GMime reads each, though
// only the last counts).
class ParameterFields {
 public:
  explicit ParameterFields(std::span<const Field> fields) {
    for (const Field& f : fields) {
      if (same_name(f.name, "Content-Type")) types_ += f.value.size();
      else if (same_name(f.name, "Content-Disposition")) dispositions_ += f.value.size();
    }
  }
  bool shortened(const Field& f) const {
    if (!is_parameter_field(f.name)) return false;
    return f.value.size() > kLongParameterField ||
           (same_name(f.name, "Content-Type") ? types_ : dispositions_) > kLongParameterField;
  }

 private:
  size_t types_ = 0, dispositions_ = 0;
};

// What GMime makes of a section's content: the boundary of a multipart, an attached message it
// parses, or anything else.
struct Content {
  enum Kind { Leaf, Multipart, Message } kind = Leaf;
  std::string boundary;
  bool digest = false;
};

// The fields of a section GMime decides its content by, as GMime gets them: the last
// Content-Type and the first Content-Transfer-Encoding.
struct TypeFields {
  std::optional<std::string_view> type, encoding;
  void see(const Field& f) {
    if (same_name(f.name, "Content-Type")) type = f.value;
    else if (!encoding && same_name(f.name, "Content-Transfer-Encoding")) encoding = f.value;
  }
};

// GMime's parser reads the type from the last Content-Type; where there is none or it reads
// none, a digest's part is a message/rfc822 and any other text/plain. A multipart is followed by
// the boundary of the same field parsed whole; a message/rfc822, rfc2822, news or global part is
// parsed as a message unless its first Content-Transfer-Encoding is base64, quoted-printable or
// uuencode.
Content judged(const TypeFields& seen, bool digest_child) {
  Content c;
  const auto type = seen.type ? gmime_media_type(*seen.type) : std::nullopt;
  if (type && same_name(type->type, "multipart")) {
    // A long value reaches GMime in its short form, which is what `seen` holds then; GMime
    // unfolds the value before it reads the parameters (a quoted boundary may be folded).
    const std::string whole(*seen.type);
    char* unfolded = g_mime_utils_header_unfold(whole.c_str());
    GMimeContentType* t = g_mime_content_type_parse(nullptr, unfolded ? unfolded : "");
    g_free(unfolded);
    const char* b = t ? g_mime_content_type_get_parameter(t, "boundary") : nullptr;
    if (b) {
      c.kind = Content::Multipart;
      c.boundary = b;
      c.digest = g_mime_content_type_is_type(t, "multipart", "digest");
    }
    if (t) g_object_unref(t);
    return c;
  }
  if (type ? !is_message_type(*type) : !digest_child) return c;
  if (seen.encoding) {
    const std::string e(*seen.encoding);
    switch (g_mime_content_encoding_from_string(e.c_str())) {
      case GMIME_CONTENT_ENCODING_BASE64:
      case GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE:
      case GMIME_CONTENT_ENCODING_UUENCODE:
        return c;
      default:
        break;
    }
  }
  c.kind = Content::Message;
  return c;
}

// The open multiparts and attached messages, innermost last (at most kMaxNesting), with the
// boundaries looked up as GMime matches them: a line "--" boundary, or "--" boundary "--" for the
// last, each followed by nothing but white space; the innermost match counts.
class Levels {
 public:
  struct Level {
    std::string boundary;  // empty for an attached message, which no line ends
    bool message = false;
    bool digest = false;
    size_t begin = 0;      // where an attached message's header starts
    size_t entry = 0;      // and its place in `messages`
  };

  // With `messages`, each attached message's place in the text is put there as it closes.
  explicit Levels(std::string_view text, std::vector<TextRange>* messages) : text_(text), messages_(messages) {}

  void push(Level level) {
    if (level.message && messages_) {
      level.entry = messages_->size();
      messages_->push_back({level.begin, level.begin});
    }
    if (!level.message) {
      ++multiparts_;
      full_[level.boundary].push_back(levels_.size());
      core_[std::string(strip_lwsp_end(level.boundary))].push_back(levels_.size());
    }
    levels_.push_back(std::move(level));
  }
  // Closes the levels from `depth` on, at the line that starts at `at` (a boundary line, whose
  // line end before it is its own as GMime reads it) or at the end of the text.
  void pop_to(size_t depth, size_t at) {
    while (levels_.size() > depth) {
      Level& l = levels_.back();
      if (l.message && messages_) {
        size_t end = at;
        if (at < text_.size() && end > l.begin && text_[end - 1] == '\n') {
          --end;
          if (end > l.begin && text_[end - 1] == '\r') --end;
        }
        // One whose first line is a boundary GMime leaves without a message.
        (*messages_)[l.entry] = at == l.begin && at < text_.size() ? TextRange{kNoPlace, kNoPlace} : TextRange{l.begin, end};
      }
      if (!l.message) {
        --multiparts_;
        drop(full_, l.boundary);
        drop(core_, std::string(strip_lwsp_end(l.boundary)));
      }
      levels_.pop_back();
    }
  }
  bool any_boundary() const { return multiparts_ > 0; }

  // What GMime may make of a long line, which it reads in pieces where its read buffer ends:
  // a piece that is an open boundary and blanks (its end the line's end or a cut among the
  // blanks) is taken as a boundary line. None when no piece can be; else whether a piece can
  // start a new section (not only end a level), and whether one of the levels it can start
  // one in is a digest. Linear in the line for each open boundary: the places looked at are
  // where "--" and that boundary stand, each followed by a run of blanks read once.
  struct SplitMatch {
    bool section = false;
    bool digest = false;
  };
  std::optional<SplitMatch> split_match(std::string_view line) const {
    std::optional<SplitMatch> found;
    auto piece = [&](size_t from, size_t at) {
      size_t end = at;
      while (end < line.size() && is_lwsp(line[end])) ++end;
      // GMime cuts a line only after more than its look-ahead of it: a piece begins at the
      // line's start or past that, and one that ends among blanks is longer than that too.
      if (from != 0 && from <= kScanAhead) return;
      if (end == line.size() ? from == 0 : end - from <= kScanAhead) return;
      if (auto m = match(line.substr(from, end - from))) {
        if (!found) found = SplitMatch{};
        if (!m->last) {
          found->section = true;
          found->digest = found->digest || levels_[m->depth].digest;
        }
      }
    };
    for (const auto& [core, depths] : core_) {
      const std::string marker = "--" + core;
      for (size_t at = line.find(marker); at != std::string_view::npos; at = line.find(marker, at + 1)) {
        const size_t after = at + marker.size();
        piece(at, after);
        if (line.substr(after, 2) == "--") piece(at, after + 2);
      }
    }
    return found;
  }
  size_t depth() const { return levels_.size(); }
  const Level& at(size_t depth) const { return levels_[depth]; }

  struct Match {
    size_t depth;
    bool last;
  };
  // The level whose boundary this line (without its line end) is: one lookup by the whole line,
  // then a walk over the open levels whose boundaries differ from it only in trailing white
  // space, which the nesting bound keeps short.
  std::optional<Match> match(std::string_view line) const {
    if (multiparts_ == 0 || line.size() < 2 || line[0] != '-' || line[1] != '-') return std::nullopt;
    const std::string_view body = line.substr(2), bare = strip_lwsp_end(body);
    std::optional<Match> found;
    if (bare.size() >= 2 && bare.substr(bare.size() - 2) == "--") {
      if (auto it = full_.find(std::string(bare.substr(0, bare.size() - 2))); it != full_.end())
        found = Match{it->second.back(), true};
    }
    // A boundary that ends in white space matches a line with at least that white space.
    if (auto it = core_.find(std::string(bare)); it != core_.end()) {
      const std::string_view tail = body.substr(bare.size());
      for (auto d = it->second.rbegin(); d != it->second.rend(); ++d) {
        if (found && *d < found->depth) break;
        std::string_view own = std::string_view(levels_[*d].boundary).substr(bare.size());
        if (tail.substr(0, own.size()) == own) {
          found = Match{*d, false};
          break;
        }
      }
    }
    return found;
  }

 private:
  using Index = std::unordered_map<std::string, std::vector<size_t>>;
  static void drop(Index& index, const std::string& key) {
    auto it = index.find(key);
    it->second.pop_back();
    if (it->second.empty()) index.erase(it);
  }
  std::string_view text_;
  std::vector<TextRange>* messages_;
  std::vector<Level> levels_;
  Index full_, core_;
  size_t multiparts_ = 0;
};

// One header section GMime parses.
struct Section {
  size_t begin = 0;            // where it starts in the text
  const std::vector<Field>& fields;
  bool message = false;        // a message's own (the mail's or an attached one's)
  bool digest_child = false;   // a part of a multipart/digest
  size_t depth = 0;            // the multiparts and attached messages around it
  // GMime may have started this section at a piece of a long line, or may start one inside
  // it: it is then read as a leaf, and `digest_cut` names the field before which a typeless
  // part of a digest may begin (none: no such place).
  bool uncertain = false;
  size_t digest_cut = static_cast<size_t>(-1);
  size_t end = 0;              // where its last field ends
};

// Calls `section(Section)` for every header section GMime parses, in order; it answers what
// GMime makes of the content after it, which is followed. Returns when nothing further can begin
// one. Linear in the text: each line is read once, and a boundary is looked up, not compared with
// each open one.
template <class F>
void each_header_section(std::string_view text, bool guarded, std::vector<TextRange>* messages, F&& section) {
  Levels levels(text, messages);
  size_t pos = 0;
  bool in_header = true, message = true, digest_child = false, uncertain = false;
  // A line of a field as it came: without the guard's prefix before the field, or the blank
  // it put before each line of the fields past kMaxFields.
  auto as_sent = [&](std::string_view line, bool first, bool unread_fields) {
    if (!guarded) return line;
    if (first && line.size() >= kUnreadPrefix.size() && starts_with_ascii_ci(line, kUnreadPrefix)) return line.substr(kUnreadPrefix.size());
    if (!first && unread_fields && !line.empty()) return line.substr(1);
    return line;
  };
  auto line_at = [&](size_t at, size_t& next) {
    size_t eol = text.find('\n', at);
    next = eol == std::string_view::npos ? text.size() : eol + 1;
    std::string_view line = text.substr(at, (eol == std::string_view::npos ? text.size() : eol) - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };
  while (pos < text.size()) {
    if (!in_header) {
      if (!levels.any_boundary()) break;  // no line can end this content
      size_t next;
      std::string_view line = line_at(pos, next);
      if (auto m = levels.match(line)) {
        if (m->last) {
          // After its last boundary a multipart's own boundary is text; a parent's ends it.
          levels.pop_to(m->depth, pos);
        } else {
          levels.pop_to(m->depth + 1, pos);
          in_header = true;
          message = false;
          digest_child = levels.at(m->depth).digest;
          uncertain = false;
        }
      } else if (line.size() > kScanAhead) {
        // A boundary GMime may see in a piece of the line: a section that may begin after it
        // is guarded as a leaf; the levels stay open, so that no later boundary is missed.
        if (auto s = levels.split_match(line); s && s->section) {
          in_header = true;
          message = false;
          digest_child = s->digest;
          uncertain = true;
        }
      }
      pos = next;
      continue;
    }
    // A header section ends at its blank line, at a boundary line or at the end of the text.
    const size_t begin = pos;
    std::vector<Field> fields;
    bool cut_short = false, section_uncertain = uncertain;
    size_t section_end = text.size();  // before its blank line or the boundary line that ends it
    size_t digest_cut = static_cast<size_t>(-1);
    for (;;) {
      size_t next;
      if (pos >= text.size()) break;
      if (levels.match(line_at(pos, next))) {
        cut_short = true;
        section_end = pos;
        break;
      }
      const size_t field_begin = pos;
      auto field = next_header_field(text, pos);
      if (!field) {
        section_end = field_begin;
        break;
      }
      auto f = field_at(text, *field);
      // Past the bound only where the unread field begins is needed: a list of them all would
      // cost some twenty times the text of very many tiny fields. (The guarded text has no more
      // than twice the bound in a section, each with the short form the guard may put before it.)
      if (f && (guarded || fields.size() <= kMaxFields)) fields.push_back(*f);
      const bool unread_fields = f && is_unread_fields_marker(f->name);
      // GMime may cut the section short inside a long line of it, and begin another there.
      for (size_t at = field_begin; field->size() > kScanAhead && at < pos;) {
        const std::string_view line = as_sent(line_at(at, next), at == field_begin, unread_fields);
        if (line.size() > kScanAhead) {
          if (auto s = levels.split_match(line); s && s->section) {
            section_uncertain = true;
            if (s->digest) digest_cut = fields.size();
          }
        }
        at = next;
      }
    }
    Content c = section(Section{begin, fields, message, digest_child, levels.depth(), section_uncertain, digest_cut, section_end});
    in_header = false;
    uncertain = false;
    // An attached message cut short by a boundary is left empty; a multipart takes its own
    // boundary first, and the line that cut it short may well be that.
    if (cut_short && c.kind == Content::Message) continue;
    if (c.kind == Content::Multipart) {
      levels.push({std::move(c.boundary), false, c.digest});
    } else if (c.kind == Content::Message) {
      levels.push({{}, true, false, pos});
      in_header = message = true;
      digest_child = false;
    }
  }
  levels.pop_to(0, text.size());
}

}  // namespace

// kUnreadFieldsMarker is put by the guard before the fields of a section past kMaxFields, which
// it makes this field's continuation lines by a blank before each line; the field and the blanks
// go when it is undone.
bool is_unread_fields_marker(std::string_view name) {
  return name.size() == kUnreadPrefix.size() + kUnreadFieldsMarker.size() && starts_with_ascii_ci(name, kUnreadPrefix) &&
         name.substr(kUnreadPrefix.size()) == kUnreadFieldsMarker;
}

bool guarded_field_name(std::string_view name) {
  return is_address_name(name) || is_message_field(name) || is_content_field(name) || is_parameter_field(name);
}

namespace {

// One change of the text: `remove` bytes at `at` replaced by `insert`.
// With `indent`, each line from there to `lines_end` gets one blank more at its start (1) or
// one less (-1).
struct Edit {
  size_t at = 0, remove = 0;
  std::string insert;
  int indent = 0;
  size_t lines_end = 0;
};

std::string applied(std::string_view text, const std::vector<Edit>& edits) {
  std::string out;
  size_t grows = 0;
  for (const Edit& e : edits) grows += e.insert.size();
  out.reserve(text.size() + grows);
  size_t copied = 0;
  for (const Edit& e : edits) {
    out.append(text.substr(copied, e.at - copied));
    out += e.insert;
    copied = e.at + e.remove;
    if (e.indent == 0) continue;
    for (size_t line = copied; line < e.lines_end;) {
      const size_t eol = text.find('\n', line);
      const size_t stop = eol == std::string_view::npos ? e.lines_end : std::min(eol + 1, e.lines_end);
      if (e.indent > 0) out += ' ';
      else ++line;
      out.append(text.substr(line, stop - line));
      line = stop;
    }
    copied = e.lines_end;
  }
  out.append(text.substr(copied));
  return out;
}

std::string_view line_end_of(std::string_view field) {
  return field.size() >= 2 && field.substr(field.size() - 2) == "\r\n" ? "\r\n" : "\n";
}

std::string_view line_end_at(std::string_view text, size_t at) {
  const size_t eol = text.find('\n', at);
  return eol != std::string_view::npos && eol > at && text[eol - 1] == '\r' ? "\r\n" : "\n";
}

void add_sorted(std::vector<Edit>& edits, std::vector<Edit>& section) {
  std::stable_sort(section.begin(), section.end(), [](const Edit& a, const Edit& b) { return a.at < b.at; });
  for (Edit& e : section) edits.push_back(std::move(e));
}

constexpr size_t kNone = static_cast<size_t>(-1);

// The guard's changes to one section; answers what GMime makes of its content then.
Content guard_section(std::string_view text, const Section& s, std::vector<Edit>& edits) {
  // GMime gets the fields past the bound as one it keeps unread; what it makes of the section
  // is read from the others.
  const std::span<const Field> fields(s.fields.data(), std::min(s.fields.size(), kMaxFields));
  size_t length = 0, colons = 0;
  for (const Field& f : fields) {
    if (!s.message || !is_address_name(f.name)) continue;
    length += f.value.size();
    colons += static_cast<size_t>(std::count(f.value.begin(), f.value.end(), ':'));
  }
  // Judged together: GMime reads every address field again when another of its name follows,
  // and every Content-Type and Content-Disposition though only the last one counts.
  const bool addresses = length > kGuardLength || colons > kGuardColons;
  const ParameterFields parameters(fields);
  std::vector<Edit> own;
  TypeFields seen;
  std::string short_type;                 // what GMime reads of the last Content-Type, when short
  const Field* last_type = nullptr;
  size_t last_type_edit = kNone;          // the short form put before it
  for (const Field& f : fields) {
    if (has_unread_prefix(f.name)) {
      // The sender's own: one more prefix, so that it never reads as the guard's.
      own.push_back({f.begin, 0, std::string(kUnreadPrefix)});
    } else if (parameters.shortened(f)) {
      // The short form goes first, so that our readers still find the whole field last.
      const std::string value = short_parameter_value(f.name, f.value);
      own.push_back({f.begin, 0, std::string(f.name) + ": " + value + std::string(line_end_of(f.value)) + std::string(kUnreadPrefix)});
      if (same_name(f.name, "Content-Type")) {
        short_type = value;
        seen.type = short_type;
        last_type = &f;
        last_type_edit = own.size() - 1;
      }
    } else if ((s.message && ((addresses && is_address_name(f.name)) || (is_message_field(f.name) && f.value.size() > kGuardLength))) ||
               (is_content_field(f.name) && f.value.size() > kGuardLength)) {
      own.push_back({f.begin, 0, std::string(kUnreadPrefix)});
    } else {
      seen.see(f);
      if (same_name(f.name, "Content-Type")) {
        last_type = &f;
        last_type_edit = kNone;
      }
    }
  }
  Content c = judged(seen, s.digest_child);
  const size_t cut = s.digest_cut < fields.size() ? fields[s.digest_cut].begin : kNone;
  if (s.digest_cut != kNone && (!last_type || last_type->begin < cut)) {
    // A part of a digest GMime may begin at a piece of a long line of this section: it would
    // have no type of its own, and be read as a message.
    const size_t at = cut != kNone ? cut : s.end;
    const std::string eol(line_end_at(text, s.begin));
    if (at > 0 && text[at - 1] == '\n') own.push_back({at, 0, "Content-Type: application/octet-stream" + eol + std::string(kUnreadPrefix) + std::string(kNestingMarker) + ":" + eol});
  }
  if (c.kind != Content::Leaf && (s.depth >= kMaxNesting || s.uncertain)) {
    // Too deep to follow: GMime gets the container as one leaf part.
    const std::string leaf = "application/octet-stream";
    if (last_type_edit != kNone) {
      own[last_type_edit].insert = std::string(last_type->name) + ": " + leaf + std::string(line_end_of(last_type->value)) +
                                    std::string(kUnreadPrefix);
    } else if (last_type) {
      own.push_back({last_type->begin, 0,
                     std::string(last_type->name) + ": " + leaf + std::string(line_end_of(last_type->value)) + std::string(kUnreadPrefix)});
    } else {
      const std::string eol(line_end_at(text, s.begin));
      own.push_back({s.begin, 0, "Content-Type: " + leaf + eol + std::string(kUnreadPrefix) + std::string(kNestingMarker) + ":" + eol});
    }
    c = Content{};
  }
  if (s.fields.size() > kMaxFields) {
    // GMime keeps a header object for each field, some hundred times a short one's size.
    const std::string eol(line_end_at(text, s.begin));
    own.push_back({s.fields[kMaxFields].begin, 0, std::string(kUnreadPrefix) + std::string(kUnreadFieldsMarker) + ":" + eol, 1, s.end});
  }
  add_sorted(edits, own);
  return c;
}

// The guard's changes to one section taken back; answers what GMime made of its content.
Content unguard_section(std::string_view text, const Section& s, std::vector<Edit>& edits) {
  std::vector<Edit> own;
  TypeFields seen;
  for (size_t k = 0; k < s.fields.size(); ++k) {
    const Field& f = s.fields[k];
    if (is_unread_fields_marker(f.name)) {
      const size_t first_line = text.find('\n', f.begin);
      const size_t lines = first_line == std::string_view::npos || first_line >= f.end ? f.end : first_line + 1;
      own.push_back({f.begin, lines - f.begin, {}, -1, f.end});
      continue;
    }
    if (!has_unread_prefix(f.name)) {
      seen.see(f);
      continue;
    }
    // Every prefixed field is the guard's own or a sender's escaped by one more prefix.
    const std::string_view name = f.name.substr(kUnreadPrefix.size());
    const bool marker = name == kNestingMarker;
    own.push_back({f.begin, marker ? f.end - f.begin : kUnreadPrefix.size(), {}});
    // The short form the guard put directly before a field it renamed.
    if (k > 0 && (is_parameter_field(name) || marker)) {
      const Field& g = s.fields[k - 1];
      if (g.end == f.begin && g.name == (marker ? std::string_view("Content-Type") : name))
        own.push_back({g.begin, g.end - g.begin, {}});
    }
  }
  Content c = judged(seen, s.digest_child);
  if (s.depth >= kMaxNesting || s.uncertain) c = Content{};
  add_sorted(edits, own);
  return c;
}

}  // namespace

std::optional<std::string> guard_header_sections(std::string_view raw, std::vector<TextRange>* attached_messages) {
  ensure_init();  // GMime reads the sections' types
  std::vector<Edit> edits;
  if (attached_messages) attached_messages->clear();
  each_header_section(raw, false, attached_messages, [&](const Section& s) { return guard_section(raw, s, edits); });
  if (edits.empty()) return std::nullopt;
  return applied(raw, edits);
}

std::optional<std::string_view> first_message_field_name(std::string_view message) {
  size_t pos = 0;
  while (auto field = next_header_field(message, pos)) {
    if (auto f = field_at(message, *field); f && !starts_with_ascii_ci(f->name, "Content-")) return f->name;
  }
  return std::nullopt;
}

std::string unguard_header_sections(std::string_view text) {
  ensure_init();
  std::vector<Edit> edits;
  each_header_section(text, true, nullptr, [&](const Section& s) { return unguard_section(text, s, edits); });
  return applied(text, edits);
}

}  // namespace vrel::mime
