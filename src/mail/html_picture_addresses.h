#pragma once
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace vrel {

// How a stretch of the HTML is read before the web view takes an address from it: character
// references in attributes (and in foreign SVG or MathML text), CSS escapes in style sheets.
struct MarkupDecoding {
  bool references = false;
  bool css_escapes = false;
};

inline constexpr uint32_t MARKUP_END = 0xFFFFFFFF;      // past the end of the stretch
inline constexpr uint32_t MARKUP_SEVERAL = 0xFFFFFFFE;  // a reference that stands for more than one character

// One character as the web view reads it, and where its text ends in the HTML.
struct MarkupUnit {
  uint32_t cp = MARKUP_END;  // the code point, or for a byte of the HTML's own UTF-8 that byte
  size_t end = 0;
  bool escaped = false;  // written as a CSS escape: never a delimiter
  std::array<char, 8> text{};  // its UTF-8 bytes, `len` of them
  uint8_t len = 0;
};

// Reads html[..end) character by character with what `decoding` undoes. Each character costs a
// bounded look ahead (a reference's name, an escape's six digits).
class MarkupReader {
 public:
  MarkupReader(std::string_view html, MarkupDecoding decoding, size_t end);
  MarkupUnit at(size_t i);

 private:
  MarkupUnit markup_at(size_t i);
  MarkupUnit css_escape(const MarkupUnit& backslash);

  std::string_view h_;  // cut at the stretch's end, so no reference reads past it
  MarkupDecoding decoding_;
  std::string buf_;
};

// Where the HTML names a picture for the web view to load, as [begin, end) of the HTML's own
// bytes with the decoding the address is read with: src, srcset candidates, poster, background,
// the href of SVG's image, feImage and use, and in style sheets, style attributes and SVG's
// presentation attributes every url(), every string inside image-set(), image() or src() (at any
// depth, a var() fallback included) and every string of a custom property's value (--x: "...")
// or of @property's initial-value, which var() can carry into any of them. Text, a link's
// target, other attributes, other CSS strings (content: "..." is words) and the inside of
// comments, scripts, titles and text areas are none. The places are those the web view was seen
// to load pictures from (tests/page/mailbody_page_test.py), and a few more. An attribute's
// attr() never gives an address: CSS refuses what it returns as a URL.
struct PictureAddress {
  size_t begin = 0;
  size_t end = 0;
  MarkupDecoding decoding;
  // Inside an inline <svg> (its own attributes and whatever HTML it holds included): there one
  // picture is drawn again for every <use>, pattern fill, marker or filter that repeats it, so
  // a 7 kB tree of uses drew one picture 2,000 times. Counting those drawings grows with the
  // tree's depth exponentially; such an address is drawn nowhere.
  bool in_svg = false;
  // A CSS string that is an address only when it begins with "data:" (a custom property's):
  // anything else there may be words.
  bool data_only = false;
};

// Calls `found` for every picture address in order, in one pass over the HTML.
void for_each_picture_address(std::string_view html, const std::function<void(const PictureAddress&)>& found);

}  // namespace vrel
