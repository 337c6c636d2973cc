#include "mail/header_guard.h"

#include <gmime/gmime.h>

#include <algorithm>
#include <unordered_map>
#include <vector>

#include "mail/header_parse.h"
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

bool is_lwsp(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// One field of a header section: where it starts in the text, its name and its value.
struct Field {
  size_t begin = 0;
  std::string_view name, value;
};

std::optional<Field> field_at(std::string_view text, std::string_view field) {
  // GMime skips a line that begins with white space where a field should begin.
  if (field.empty() || field[0] == ' ' || field[0] == '\t') return std::nullopt;
  size_t colon = field.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return Field{static_cast<size_t>(field.data() - text.data()), trim(field.substr(0, colon)), field.substr(colon + 1)};
}

std::string_view strip_lwsp_end(std::string_view s) {
  while (!s.empty() && is_lwsp(s.back())) s.remove_suffix(1);
  return s;
}

// A value without its comments and outer white space, lower-cased.
std::string bare_token(std::string_view value) {
  std::string out;
  int comment = 0;
  for (size_t i = 0; i < value.size(); ++i) {
    char c = value[i];
    if (c == '\\' && comment > 0) ++i;
    else if (c == '(') ++comment;
    else if (c == ')' && comment > 0) --comment;
    else if (comment == 0) out += c;
  }
  return ascii_lower(trim(out));
}

bool is_parameter_field(std::string_view name) { return same_name(name, "Content-Type") || same_name(name, "Content-Disposition"); }

// The value of the first parameter of this name (ASCII case ignored) written plainly: a quoted
// string unquoted, or the text up to the next ";" trimmed. One pass from left to right.
std::optional<std::string> plain_parameter(std::string_view value, std::string_view name) {
  size_t pos = before_parameters(value).size();
  while (pos < value.size()) {
    const size_t start = pos + 1;
    const size_t eq = value.find_first_of("=;", start);
    if (eq == std::string_view::npos) return std::nullopt;
    if (value[eq] == ';') {
      pos = eq;
      continue;
    }
    const std::string_view pname = trim(value.substr(start, eq - start));
    size_t v = eq + 1;
    while (v < value.size() && is_lwsp(value[v])) ++v;
    std::string out;
    size_t next;
    if (v < value.size() && value[v] == '"') {
      size_t i = v + 1;
      for (; i < value.size() && value[i] != '"'; ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) ++i;
        out += value[i];
      }
      next = value.find(';', i);
    } else {
      next = value.find(';', v);
      out = std::string(trim(value.substr(v, next == std::string_view::npos ? std::string_view::npos : next - v)));
    }
    if (same_name(pname, name)) return out;
    pos = next == std::string_view::npos ? value.size() : next;
  }
  return std::nullopt;
}

std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    if (c != '\r' && c != '\n') out += c;
  }
  return out + "\"";
}

// What GMime reads in place of a long Content-Type or Content-Disposition value: the type, and
// of a Content-Type the boundary and charset, as the whole value has them.
std::string short_parameter_value(std::string_view name, std::string_view value) {
  std::string out(trim(before_parameters(value)));
  if (same_name(name, "Content-Type"))
    for (std::string_view p : {"boundary", "charset"})
      if (auto v = plain_parameter(value, p)) out += "; " + std::string(p) + "=" + quoted(*v);
  return out;
}

// Whether a Content-Type or Content-Disposition goes to GMime in its short form: when it is
// long, or when the fields of its name in its section are long together (GMime reads each, though
// only the last counts).
class ParameterFields {
 public:
  explicit ParameterFields(const std::vector<Field>& fields) {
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

// GMime decides by the last Content-Type field (in a digest a part without one is a message);
// a message/rfc822, rfc2822, news or global part is parsed as a message unless its transfer
// encoding is base64, quoted-printable or uuencode. Where GMime takes the first of several
// Content-Transfer-Encoding fields, every one of them must say so here: a part counted as a
// message that GMime keeps as it is costs only a look at its first lines.
Content content_of(const std::vector<Field>& fields, bool digest_child) {
  const Field* type = nullptr;
  bool encoded = false, unencoded = false;
  for (const Field& f : fields) {
    if (same_name(f.name, "Content-Type")) type = &f;
    if (same_name(f.name, "Content-Transfer-Encoding")) {
      std::string e = bare_token(f.value.substr(0, 1024));
      (e == "base64" || e == "quoted-printable" || e == "x-uuencode" || e == "uuencode" || e == "x-uue" ? encoded
                                                                                                       : unencoded) = true;
    }
  }
  Content c;
  std::string media, sub;
  if (type) {
    // The type alone is read, so that a long parameter list is not read twice.
    std::string head(before_parameters(type->value));
    if (GMimeContentType* t = g_mime_content_type_parse(nullptr, head.c_str())) {
      media = ascii_lower(g_mime_content_type_get_media_type(t) ? g_mime_content_type_get_media_type(t) : "");
      sub = ascii_lower(g_mime_content_type_get_media_subtype(t) ? g_mime_content_type_get_media_subtype(t) : "");
      g_object_unref(t);
    }
  } else if (digest_child) {
    media = "message";
    sub = "rfc822";
  }
  if (media == "multipart") {
    // A long value reaches GMime as its short form, so its boundary is read as that has it.
    std::string whole(ParameterFields(fields).shortened(*type) ? short_parameter_value(type->name, type->value)
                                                               : std::string(type->value));
    GMimeContentType* t = g_mime_content_type_parse(nullptr, whole.c_str());
    const char* b = t ? g_mime_content_type_get_parameter(t, "boundary") : nullptr;
    if (b) {
      c.kind = Content::Multipart;
      c.boundary = b;
      c.digest = sub == "digest";
    }
    if (t) g_object_unref(t);
  } else if (media == "message" && (sub == "rfc822" || sub == "rfc2822" || sub == "news" || sub == "global") &&
             !(encoded && !unencoded)) {
    c.kind = Content::Message;
  }
  return c;
}

// The open multiparts and attached messages, innermost last, with the boundaries looked up as
// GMime matches them: a line "--" boundary, or "--" boundary "--" for the last, each followed by
// nothing but white space; the innermost match counts.
class Levels {
 public:
  struct Level {
    std::string boundary;  // empty for an attached message, which no line ends
    bool message = false;
    bool digest = false;
  };

  void push(Level level) {
    if (!level.message) {
      ++multiparts_;
      full_[level.boundary].push_back(levels_.size());
      core_[std::string(strip_lwsp_end(level.boundary))].push_back(levels_.size());
    }
    levels_.push_back(std::move(level));
  }
  // Closes the levels from `depth` on.
  void pop_to(size_t depth) {
    while (levels_.size() > depth) {
      Level& l = levels_.back();
      if (!l.message) {
        --multiparts_;
        drop(full_, l.boundary);
        drop(core_, std::string(strip_lwsp_end(l.boundary)));
      }
      levels_.pop_back();
    }
  }
  bool any_boundary() const { return multiparts_ > 0; }
  const Level& at(size_t depth) const { return levels_[depth]; }

  struct Match {
    size_t depth;
    bool last;
  };
  // The level whose boundary this line (without its line end) is.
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
  std::vector<Level> levels_;
  Index full_, core_;
  size_t multiparts_ = 0;
};

// Calls `section(fields, message)` with the fields of every header section GMime parses, in
// order, saying whether it is a message's; returns when nothing further can begin one. Linear in the text:
// each line is read once, and a boundary is looked up, not compared with each open one.
template <class F>
void each_message_section(std::string_view text, F&& section) {
  Levels levels;
  size_t pos = 0;
  bool in_header = true, message = true, digest_child = false;
  auto line_at = [&](size_t at, size_t& next) {
    size_t eol = text.find('\n', at);
    next = eol == std::string_view::npos ? text.size() : eol + 1;
    std::string_view line = text.substr(at, (eol == std::string_view::npos ? text.size() : eol) - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
  };
  while (pos < text.size()) {
    if (!in_header) {
      if (!levels.any_boundary()) return;  // no line can end this content
      size_t next;
      std::string_view line = line_at(pos, next);
      if (auto m = levels.match(line)) {
        if (m->last) {
          // After its last boundary a multipart's own boundary is text; a parent's ends it.
          levels.pop_to(m->depth);
        } else {
          levels.pop_to(m->depth + 1);
          in_header = true;
          message = false;
          digest_child = levels.at(m->depth).digest;
        }
      }
      pos = next;
      continue;
    }
    // A header section ends at its blank line, at a boundary line or at the end of the text.
    std::vector<Field> fields;
    bool cut_short = false;
    for (;;) {
      size_t next;
      if (pos >= text.size()) break;
      if (levels.match(line_at(pos, next))) {
        cut_short = true;
        break;
      }
      auto field = next_header_field(text, pos);
      if (!field) break;
      if (auto f = field_at(text, *field)) fields.push_back(*f);
    }
    section(fields, message);
    in_header = false;
    if (cut_short) continue;
    Content c = content_of(fields, digest_child);
    if (c.kind == Content::Multipart) {
      levels.push({std::move(c.boundary), false, c.digest});
    } else if (c.kind == Content::Message) {
      levels.push({{}, true, false});
      in_header = message = true;
      digest_child = false;
    }
  }
}

}  // namespace

bool guarded_field_name(std::string_view name) {
  return is_address_name(name) || is_parameter_field(name) || same_name(name, "Date") || same_name(name, "Subject") ||
         same_name(name, "Message-ID");
}

namespace {

// One change of the text: `remove` bytes at `at` replaced by `insert`.
struct Edit {
  size_t at = 0, remove = 0;
  std::string insert;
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
  }
  out.append(text.substr(copied));
  return out;
}

std::string_view line_end_of(std::string_view field) {
  return field.size() >= 2 && field.substr(field.size() - 2) == "\r\n" ? "\r\n" : "\n";
}

}  // namespace

std::optional<std::string> guard_header_sections(std::string_view raw) {
  ensure_init();  // GMime reads the sections' types
  std::vector<Edit> edits;
  each_message_section(raw, [&](const std::vector<Field>& fields, bool message) {
    size_t length = 0, colons = 0;
    for (const Field& f : fields) {
      if (!message || !is_address_name(f.name)) continue;
      length += f.value.size();
      colons += static_cast<size_t>(std::count(f.value.begin(), f.value.end(), ':'));
    }
    // Judged together: GMime reads every address field again when another of its name follows,
    // and every Content-Type and Content-Disposition though only the last one counts.
    const bool addresses = length > kGuardLength || colons > kGuardColons;
    const ParameterFields parameters(fields);
    for (const Field& f : fields) {
      if (parameters.shortened(f)) {
        // The short form goes first, so that our readers still find the whole field last.
        std::string short_field = std::string(f.name) + ": " + short_parameter_value(f.name, f.value) +
                                  std::string(line_end_of(f.value));
        edits.push_back({f.begin, 0, short_field + std::string(kUnreadPrefix)});
      } else if (message && ((addresses && is_address_name(f.name)) ||
                             (guarded_field_name(f.name) && !is_parameter_field(f.name) && f.value.size() > kGuardLength))) {
        edits.push_back({f.begin, 0, std::string(kUnreadPrefix)});
      }
    }
  });
  if (edits.empty()) return std::nullopt;
  return applied(raw, edits);
}

std::string unguard_header_sections(std::string_view text) {
  ensure_init();
  std::vector<Edit> edits;
  each_message_section(text, [&](const std::vector<Field>& fields, bool) {
    std::vector<Edit> found;
    // The short forms the guard put in, by name and value, to be taken out again.
    std::unordered_map<std::string, std::vector<size_t>> short_forms;
    for (size_t k = fields.size(); k-- > 0;)
      if (is_parameter_field(fields[k].name))
        short_forms[ascii_lower(fields[k].name) + '\n' + std::string(trim(fields[k].value))].push_back(k);
    for (const Field& f : fields) {
      if (f.name.size() <= kUnreadPrefix.size() || !starts_with_ascii_ci(f.name, kUnreadPrefix)) continue;
      const std::string_view name = f.name.substr(kUnreadPrefix.size());
      if (!guarded_field_name(name)) continue;
      found.push_back({f.begin, kUnreadPrefix.size(), {}});
      if (!is_parameter_field(name)) continue;
      auto it = short_forms.find(ascii_lower(name) + '\n' + short_parameter_value(name, f.value));
      if (it == short_forms.end() || it->second.empty()) continue;
      const Field& g = fields[it->second.back()];
      it->second.pop_back();
      found.push_back({g.begin, static_cast<size_t>(g.value.data() + g.value.size() - text.data()) - g.begin, {}});
    }
    std::sort(found.begin(), found.end(), [](const Edit& a, const Edit& b) { return a.at < b.at; });
    edits.insert(edits.end(), found.begin(), found.end());
  });
  return applied(text, edits);
}

}  // namespace vrel::mime
