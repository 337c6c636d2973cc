#include "mail/header_sections.h"

#include <string>
#include <unordered_map>

#include "mail/header_parse.h"
#include "util/text.h"

namespace vrel::mime {

namespace {

bool is_lwsp(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// GMime's content scanner keeps at least 128 bytes of a line in its 4 KB read buffer before it
// cuts the line where the buffer ends; the piece after a cut is then checked for a boundary as
// if it began a line (the piece before it too, when nothing follows in the buffer). Where the
// buffer ends depends on all that came before, so a line longer than this (a little below it,
// to be safe) is read as if it could be cut anywhere.
constexpr size_t kScanAhead = 120;

// GMime checks a line for a boundary only as it lies in its read buffer (4 KB and 128 bytes of
// headroom): a boundary line longer than that ("--", the boundary, "--" and a line end) is never
// matched, and the multipart it opens holds everything after it as its preface.
constexpr size_t kLongestBoundaryLine = 4096 + 128;
bool gmime_can_match(std::string_view boundary) { return boundary.size() + 6 <= kLongestBoundaryLine; }

std::string_view strip_lwsp_end(std::string_view s) {
  while (!s.empty() && is_lwsp(s.back())) s.remove_suffix(1);
  return s;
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
    bool matched = false;  // a multipart whose boundary GMime can match (set by push)
  };

  // With `messages`, each attached message's place in the text is put there as it closes.
  explicit Levels(std::string_view text, std::vector<TextRange>* messages) : text_(text), messages_(messages) {}

  void push(Level level) {
    if (level.message && messages_) {
      level.entry = messages_->size();
      messages_->push_back({level.begin, level.begin});
    }
    level.matched = !level.message && gmime_can_match(level.boundary);
    if (level.matched) {
      ++multiparts_;
      full_[level.boundary].push_back(levels_.size());
      auto [it, fresh] = core_.try_emplace(std::string(strip_lwsp_end(level.boundary)));
      it->second.depths.push_back(levels_.size());
      if (fresh) {
        it->second.marker = "--" + it->first;
        it->second.skip = skip_table(it->second.marker);
      }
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
      if (l.matched) {
        --multiparts_;
        drop(full_, l.boundary);
        auto it = core_.find(std::string(strip_lwsp_end(l.boundary)));
        it->second.depths.pop_back();
        if (it->second.depths.empty()) core_.erase(it);
      }
      levels_.pop_back();
    }
  }
  bool any_boundary() const { return multiparts_ > 0; }

  // What GMime may make of a long line, which it reads in pieces where its read buffer ends:
  // a piece that is an open boundary and blanks (its end the line's end or a cut among the
  // blanks) is taken as a boundary line. None when no piece can be; else whether a piece can
  // start a new section (not only end a level), and whether one of the levels it can start
  // one in is a digest. Linear in the line for each open boundary: the places where "--" and
  // that boundary stand are found in one pass, and each is judged without copying it.
  struct SplitMatch {
    bool section = false;
    bool digest = false;
  };
  std::optional<SplitMatch> split_match(std::string_view line) const {
    std::optional<SplitMatch> found;
    for (const auto& open : core_) {
      const std::string& core = open.first;  // named, not bound: the pieces below take it in
      const Core& entry = open.second;
      const std::string& marker = entry.marker;
      if (line.size() < marker.size()) continue;
      // What a piece "--" core and blanks matches, and one "--" core "--" and blanks, depend on
      // the blanks alone: the lookups by the core are made once, at the first place it stands.
      std::optional<Lookups> lookups;
      auto piece = [&](size_t from, size_t at, bool last) {
        size_t end = at;
        while (end < line.size() && is_lwsp(line[end])) ++end;
        // GMime cuts a line only after more than its look-ahead of it: a piece begins at the
        // line's start or past that, and one that ends among blanks is longer than that too.
        if (from != 0 && from <= kScanAhead) return;
        if (end == line.size() ? from == 0 : end - from <= kScanAhead) return;
        if (!lookups) lookups = lookups_of(core);
        if (auto m = lookups->match(levels_, core.size(), line.substr(at, end - at), last)) {
          if (!found) found = SplitMatch{};
          if (!m->last) {
            found->section = true;
            found->digest = found->digest || levels_[m->depth].digest;
          }
        }
      };
      each_place(line, marker, entry.skip, [&](size_t at) {
        const size_t after = at + marker.size();
        piece(at, after, false);
        if (line.substr(after, 2) == "--") piece(at, after + 2, true);
      });
      if (found && found->section && found->digest) break;  // nothing more to learn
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
      for (auto d = it->second.depths.rbegin(); d != it->second.depths.rend(); ++d) {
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
  // The open levels whose boundaries are a core and white space, and the shift table to find
  // "--" and the core in a line.
  struct Core {
    std::string marker;  // "--" and the core
    std::vector<size_t> depths;
    std::vector<size_t> skip;
  };
  // What `match` finds of a piece "--" core [ "--" ] blanks, looked up by the core once.
  struct Lookups {
    const std::vector<size_t>* ends = nullptr;       // full_[core without "--"]: ends plainly
    const std::vector<size_t>* ends_last = nullptr;  // full_[core]: ends with "--"
    const std::vector<size_t>* cores = nullptr;      // core_[core]
    const std::vector<size_t>* cores_last = nullptr; // core_[core "--"]
    // As `match` does, with the piece's blanks (and its "--" before them when `last`) known.
    std::optional<Match> match(const std::vector<Level>& levels, size_t core_size, std::string_view blanks, bool last) const {
      std::optional<Match> found;
      const std::vector<size_t>* ending = last ? ends_last : ends;
      if (ending) found = Match{ending->back(), true};
      const std::vector<size_t>* open = last ? cores_last : cores;
      if (!open) return found;
      const size_t bare = core_size + (last ? 2 : 0);
      for (auto d = open->rbegin(); d != open->rend(); ++d) {
        if (found && *d < found->depth) break;
        std::string_view own = std::string_view(levels[*d].boundary).substr(bare);
        if (blanks.substr(0, own.size()) == own) {
          found = Match{*d, false};
          break;
        }
      }
      return found;
    }
  };
  Lookups lookups_of(const std::string& core) const {
    Lookups l;
    auto in = [](const Index& index, const std::string& key) {
      auto it = index.find(key);
      return it == index.end() ? nullptr : &it->second;
    };
    if (core.size() >= 2 && core.compare(core.size() - 2, 2, "--") == 0) l.ends = in(full_, core.substr(0, core.size() - 2));
    l.ends_last = in(full_, core);
    if (auto it = core_.find(core); it != core_.end()) l.cores = &it->second.depths;
    if (auto it = core_.find(core + "--"); it != core_.end()) l.cores_last = &it->second.depths;
    return l;
  }
  // Where a pattern ends its longest proper prefix that is also its suffix (one pass over it).
  static std::vector<size_t> skip_table(const std::string& pattern) {
    std::vector<size_t> t(pattern.size(), 0);
    for (size_t i = 1, k = 0; i < pattern.size(); ++i) {
      while (k > 0 && pattern[i] != pattern[k]) k = t[k - 1];
      if (pattern[i] == pattern[k]) ++k;
      t[i] = k;
    }
    return t;
  }
  // Calls `at(place)` for every place the pattern stands in the text, in one pass over it.
  template <class At>
  static void each_place(std::string_view text, const std::string& pattern, const std::vector<size_t>& t, At at) {
    if (pattern.empty()) return;
    for (size_t i = 0, k = 0; i < text.size(); ++i) {
      while (k > 0 && text[i] != pattern[k]) k = t[k - 1];
      if (text[i] == pattern[k]) ++k;
      if (k == pattern.size()) {
        at(i + 1 - k);
        k = t[k - 1];
      }
    }
  }
  static void drop(Index& index, const std::string& key) {
    auto it = index.find(key);
    it->second.pop_back();
    if (it->second.empty()) index.erase(it);
  }
  std::string_view text_;
  std::vector<TextRange>* messages_;
  std::vector<Level> levels_;
  Index full_;
  std::unordered_map<std::string, Core> core_;
  size_t multiparts_ = 0;
};

}  // namespace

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

void each_header_section(std::string_view text, bool guarded, std::vector<TextRange>* messages, const SectionReader& section) {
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

}  // namespace vrel::mime
