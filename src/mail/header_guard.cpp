#include "mail/header_guard.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <optional>
#include <span>
#include <vector>

#include "mail/base64_content.h"
#include "mail/header_parse.h"
#include "mail/header_sections.h"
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

// Marks the part the guard puts where GMime would build more than the bounds over the whole
// mail allow: it holds the rest of the mail as the sender wrote it, in base64, so that no line
// of it can end a part or begin one. It goes, and the rest comes back, when the guard is undone.
constexpr std::string_view kRestMarker = "Rest";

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

}  // namespace

namespace {

// Whether a field's name is the guard's own mark: the prefix once, then the mark (a sender's
// field of that name has been given one more prefix).
bool is_own_mark(std::string_view name, std::string_view mark) {
  return name.size() == kUnreadPrefix.size() + mark.size() && starts_with_ascii_ci(name, kUnreadPrefix) &&
         name.substr(kUnreadPrefix.size()) == mark;
}

}  // namespace

// kUnreadFieldsMarker is put by the guard before the fields of a section past kMaxFields, which
// it makes this field's continuation lines by a blank before each line; the field and the blanks
// go when it is undone.
bool is_unread_fields_marker(std::string_view name) { return is_own_mark(name, kUnreadFieldsMarker); }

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

// What GMime builds of the mail so far, weighed against the budget over the whole mail.
class BuiltInAll {
 public:
  explicit BuiltInAll(size_t mail_size) : budget_(build_budget(mail_size)) {}
  // Counts one more section that costs `cost` (and an attached message in its content); false,
  // counting nothing, when that is past the budget.
  bool take(size_t cost, bool message) {
    const size_t more = cost + (message ? kAttachedMessageCost : 0);
    if (spent_ + more > budget_) return false;
    spent_ += more;
    return true;
  }

 private:
  size_t budget_, spent_ = 0;
};

// Where the rest of the mail begins when a section would take GMime past a bound: at the
// section, or, inside an attached message, at the part that holds the outermost one, so that the
// rest is listed among the mail's own parts and each attached message listed is whole. Inside a
// message that is the mail's own content (a mail of type message/rfc822) it begins at that
// message's header: the mail's own section is always kept.
class RestCut {
 public:
  struct Place {
    size_t at = 0;               // where the rest would begin
    size_t messages_before = 0;  // the attached messages begun before it
  };
  // `messages` is how many attached messages the walk has found so far, this section's own
  // message among them when it is one's header.
  Place place_of(const Section& s, size_t messages) {
    if (outer_ && s.depth <= outer_->depth) outer_.reset();
    if (in_mail_message_) {
      in_mail_message_ = false;
      outer_ = Outer{0, {s.begin, messages - 1}};
    }
    return outer_ ? outer_->place : Place{s.begin, messages};
  }
  // The section at `place` is followed, and GMime makes `c` of its content.
  void followed(const Section& s, const Place& place, const Content& c) {
    if (c.kind != Content::Message || outer_) return;
    if (place.at == 0) in_mail_message_ = true;
    else outer_ = Outer{s.depth, place};
  }
  // The section at `place` may begin the rest: GMime surely begins it there.
  void certain(const Place& place) { last_certain_ = place; }
  // Where the rest begins when `s`, at `place`, is past the budget: a section GMime may not
  // begin (one after a long line) gives way to the last one before it that GMime surely begins,
  // so the rest never lands inside a part's content. None when that is the mail's own.
  std::optional<Place> cut_place(const Section& s, const Place& place) const {
    if (!s.uncertain || place.at != s.begin) return place.at > 0 ? std::optional<Place>(place) : std::nullopt;
    if (!last_certain_ || last_certain_->at == 0) return std::nullopt;
    return last_certain_;
  }
  void cut_at(const Place& place) { cut_ = place; }
  bool found() const { return cut_.has_value(); }
  size_t at() const { return cut_->at; }
  size_t messages_before() const { return cut_->messages_before; }

 private:
  struct Outer {
    size_t depth;  // of the section that holds it; the sections inside are deeper
    Place place;
  };
  std::optional<Outer> outer_;
  bool in_mail_message_ = false;
  std::optional<Place> cut_, last_certain_;
};

// The part that holds the rest of the mail from `at` on: a plain leaf GMime reads as bytes, the
// sender's bytes in base64 lines (which never begin with "--").
std::string rest_part(std::string_view raw, size_t at) {
  const std::string eol(line_end_at(raw, at));
  std::string out = "Content-Type: application/octet-stream" + eol + "Content-Transfer-Encoding: base64" + eol +
                    std::string(kUnreadPrefix) + std::string(kRestMarker) + ":" + eol + eol;
  const std::string_view rest = raw.substr(at);
  out.reserve(out.size() + rest.size() / 57 * 78 + 80);
  constexpr size_t kStep = 57 * 1024;  // whole lines of 76 characters
  char buf[kStep / 57 * 78 + 16];
  gint state = 0, save = 0;
  for (size_t i = 0; i < rest.size(); i += kStep) {
    const size_t n = std::min(kStep, rest.size() - i);
    out.append(buf, g_base64_encode_step(reinterpret_cast<const guchar*>(rest.data() + i), n, TRUE, buf, &state, &save));
  }
  out.append(buf, g_base64_encode_close(TRUE, buf, &state, &save));
  return out;
}

// The rest of the mail the guard put in the part at `s`, as the sender wrote it: the part gives
// way to its content decoded. Its content ends at the end of the text (or, where GMime wrote the
// part out again, before the first boundary line after it).
Edit rest_taken_back(std::string_view text, const Section& s) {
  size_t content = s.end;
  if (content < text.size() && text[content] == '\r') ++content;
  if (content < text.size() && text[content] == '\n') ++content;
  size_t end = text.size();
  for (size_t line = content; line < text.size();) {
    if (text[line] == '-') {
      end = line;
      if (end > content && text[end - 1] == '\n') --end;
      if (end > content && text[end - 1] == '\r') --end;
      break;
    }
    const size_t eol = text.find('\n', line);
    line = eol == std::string_view::npos ? text.size() : eol + 1;
  }
  std::string bytes;
  Base64ContentDecoder decoder;
  decoder.feed(text.substr(content, end - content), bytes);
  decoder.finish(bytes);
  return {s.begin, end - s.begin, std::move(bytes)};
}

// The parameters GMime may build of a Content-Type or Content-Disposition value: one for each
// ";" at most.
size_t parameters_in(std::string_view value) { return static_cast<size_t>(std::count(value.begin(), value.end(), ';')); }

// The addresses GMime may build of an address field: one at most for each mark, and one more.
size_t address_marks(std::string_view value) {
  size_t marks = 1;
  for (char c : value) marks += c == ',' || c == '@' || c == '<' || c == ':' || c == ';';
  return marks;
}

// The guard's changes to one section; answers what GMime makes of its content then, and puts in
// `built` what GMime's objects for the section cost (see kPartCost).
Content guard_section(std::string_view text, const Section& s, std::vector<Edit>& edits, size_t& built) {
  // GMime gets the fields past the bound as one it keeps unread; what it makes of the section
  // is read from the others.
  const std::span<const Field> fields(s.fields.data(), std::min(s.fields.size(), kMaxFields));
  size_t length = 0, colons = 0, marks = 0;
  for (const Field& f : fields) {
    if (!s.message || !is_address_name(f.name)) continue;
    length += f.value.size();
    colons += static_cast<size_t>(std::count(f.value.begin(), f.value.end(), ':'));
    marks += address_marks(f.value);
  }
  // Judged together: GMime reads every address field again when another of its name follows,
  // and every Content-Type and Content-Disposition though only the last one counts.
  const bool addresses = length > kGuardLength || colons > kGuardColons || marks > kGuardAddressMarks;
  const ParameterFields parameters(fields);
  std::vector<Edit> own;
  TypeFields seen;
  std::string short_type;                 // what GMime reads of the last Content-Type, when short
  const Field* last_type = nullptr;
  size_t last_type_edit = kNone;          // the short form put before it
  size_t parameters_built = 0, dispositions = 0;
  for (const Field& f : fields) {
    if (has_unread_prefix(f.name)) {
      // The sender's own: one more prefix, so that it never reads as the guard's.
      own.push_back({f.begin, 0, std::string(kUnreadPrefix)});
    } else if (parameters.shortened(f)) {
      // The short form goes first, so that our readers still find the whole field last.
      const std::string value = short_parameter_value(f.name, f.value);
      parameters_built += parameters_in(value);
      if (same_name(f.name, "Content-Disposition")) ++dispositions;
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
      if (is_parameter_field(f.name)) parameters_built += parameters_in(f.value);
      if (same_name(f.name, "Content-Disposition")) ++dispositions;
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
  // The fields GMime keeps, those the guard puts in (a line each) among them; the addresses of
  // the fields it reads.
  size_t fields_built = fields.size();
  for (const Edit& e : own) fields_built += static_cast<size_t>(std::count(e.insert.begin(), e.insert.end(), '\n'));
  built = kPartCost + fields_built * kFieldCost + parameters_built * kParameterCost + dispositions * kDispositionCost +
          (addresses ? 0 : marks * kAddressMarkCost);
  add_sorted(edits, own);
  return c;
}

// The guard's changes to one section taken back; answers what GMime made of its content.
Content unguard_section(std::string_view text, const Section& s, std::vector<Edit>& edits) {
  for (const Field& f : s.fields) {
    if (!is_own_mark(f.name, kRestMarker)) continue;
    edits.push_back(rest_taken_back(text, s));
    return Content{};
  }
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
  std::vector<TextRange> own_places;
  std::vector<TextRange>& places = attached_messages ? *attached_messages : own_places;
  places.clear();
  BuiltInAll built(raw.size());
  RestCut cut;
  each_header_section(raw, false, &places, [&](const Section& s) {
    if (cut.found()) {
      // Past the cut the structure is still followed, to find where the attached messages
      // around the cut end; nothing there reaches GMime.
      std::vector<Edit> unused;
      size_t fields = 0;
      return guard_section(raw, s, unused, fields);
    }
    const RestCut::Place place = cut.place_of(s, places.size());
    size_t cost = 0;
    const Content c = guard_section(raw, s, edits, cost);
    if (!built.take(cost, c.kind == Content::Message)) {
      if (auto at = cut.cut_place(s, place)) {
        cut.cut_at(*at);
        while (!edits.empty() && edits.back().at >= at->at) edits.pop_back();
        return c;
      }
    }
    if (!s.uncertain || place.at != s.begin) cut.certain(place);
    cut.followed(s, place, c);
    return c;
  });
  if (cut.found()) {
    places.resize(cut.messages_before());
    edits.push_back({cut.at(), raw.size() - cut.at(), rest_part(raw, cut.at())});
  }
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
