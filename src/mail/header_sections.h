#pragma once
// The header sections GMime's parser builds of a mail (the mail's own, every part's and every
// attached message's at any depth), found in one pass that follows the mail's structure as
// GMime does. The header guard reads and changes them.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "mail/header_guard.h"

namespace vrel::mime {

// One field of a header section: where it starts and ends in the text (line ends included), its
// name and its value.
struct Field {
  size_t begin = 0, end = 0;
  std::string_view name, value;
};

// A field as GMime reads one: a name (empty too) without control characters or inner blanks
// (blanks may stand before the colon), then ":". GMime drops any other line where a field should
// begin (one that begins with a bare CR, say), so the guard neither renames nor counts it.
std::optional<Field> field_at(std::string_view text, std::string_view field);

// What GMime makes of a section's content: the boundary of a multipart, an attached message it
// parses, or anything else.
struct Content {
  enum Kind { Leaf, Multipart, Message } kind = Leaf;
  std::string boundary;
  bool digest = false;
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
// With `guarded`, the text is one the guard has changed: its own marks are read past. With
// `messages`, where each attached message lies in the text is put there (see
// guard_header_sections).
using SectionReader = std::function<Content(const Section&)>;
void each_header_section(std::string_view text, bool guarded, std::vector<TextRange>* messages, const SectionReader& section);

}  // namespace vrel::mime
