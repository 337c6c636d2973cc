/*
 * Checks how much picture area one mail may make the web view draw, and what happens to the
 * pictures beyond it. Some tests build a whole MIME message and run it through render_message,
 * then compare the HTML and the list of attachments; others hand HTML straight to
 * bound_data_pictures with a PictureBudget. In both ways pictures draw on one shared total in
 * order: first the data: addresses already in the HTML, then the message's parts. A refused data:
 * address has its scheme replaced by about:invalid#, while a refused cid: address stays as written
 * and its part is listed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail/html_data_pictures.h"
#include "mail/picture_budget.h"
#include "mail/render.h"

using namespace vrel;

namespace {

// The conversion to char keeps the low 8 bits, so no mask is needed: be32(10'000) gives the bytes
// 00 00 27 10.
std::string be32(uint32_t v) { return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; }
std::string le16(uint32_t v) { return {char(v), char(v >> 8)}; }

// The header of a PNG of w x h pixels: all a size reader looks at.
std::string png(uint32_t w, uint32_t h) {
  // The first 16 bytes are the 8-byte signature, the chunk length 13 and the type IHDR. The last 9
  // are the remaining 5 header bytes and a zero CRC. The explicit lengths keep the zero bytes,
  // which would otherwise end the string.
  return std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16) + be32(w) + be32(h) + std::string("\x08\x06\0\0\0\0\0\0\0", 9);
}

// An animated GIF of `frames` frames on a w x h screen.
std::string gif(uint32_t w, uint32_t h, int frames) {
  std::string g = "GIF89a" + le16(w) + le16(h) + std::string("\x80\0\0", 3) + std::string(6, '\0');
  // Unlike a GIF with tiny frames, each frame here covers the whole screen. The cost is width x
  // height x frames: 2,000 x 2,000 with 20 frames makes 80 megapixels.
  for (int i = 0; i < frames; ++i)
    g += std::string("\x2C", 1) + le16(0) + le16(0) + le16(w) + le16(h) + std::string("\0\x02\x02\x44\x01\0", 6);
  return g + ";";
}

// 2 kB of SVG whose nested entities expand to billions of characters when it is drawn.
std::string svg_entity_bomb() {
  std::string s = "<?xml version=\"1.0\"?>\n<!DOCTYPE svg [\n<!ENTITY a0 \"vrelvrelvrel\">\n";
  // Each entity names the one before it ten times, so the text grows tenfold a level: a0 has 12
  // characters, a1 120, and a11 12 x 10^11.
  for (int i = 1; i < 12; ++i) {
    s += "<!ENTITY a" + std::to_string(i) + " \"";
    for (int k = 0; k < 10; ++k) s += "&a" + std::to_string(i - 1) + ";";
    s += "\">\n";
  }
  return s + "]>\n<svg xmlns=\"http://www.w3.org/2000/svg\"><text>&a11;</text></svg>\n";
}

// An icon: a directory of one 256 x 256 entry, as the web view reads it.
const std::string ICO = std::string("\0\0\1\0\1\0\0\0\0\0\1\0\x20\0\x10\0\0\0\x16\0\0\0", 22) + std::string(64, '\0');

// Borrows the encoder of data_uri and keeps what follows the first comma. The type "x" has no
// comma of its own, so the cut falls right before the encoded bytes.
std::string b64(std::string_view bytes) {
  std::string u = data_uri("x", bytes);
  return u.substr(u.find(',') + 1);
}

std::string percent_encoded(std::string_view bytes) {
  static const char* hex = "0123456789ABCDEF";
  std::string s;
  // The loop variable is unsigned so that a byte such as 0x89 gives the indexes 8 and 9; a signed
  // char could give a negative index.
  for (unsigned char c : bytes) s += std::string("%") + hex[c >> 4] + hex[c & 15];
  return s;
}

struct Part {
  std::string type;
  std::string cid;  // empty: an attachment with a file name
  std::string bytes;
};

// Joins the HTML and the parts into one multipart/related message. The HTML goes in unencoded, so
// it must not hold a line that begins with the boundary --b. The parts keep their order, which
// decides who gets the total first and which index each one is listed under.
std::string message(const std::string& html, const std::vector<Part>& parts) {
  std::string m = "Content-Type: multipart/related; boundary=b\r\n\r\n--b\r\nContent-Type: text/html\r\n\r\n" + html + "\r\n";
  // Counts only the parts without a content ID, as it moves on only in the branch that writes a
  // file name.
  int n = 0;
  for (const auto& p : parts) {
    m += "--b\r\nContent-Type: " + p.type + "\r\n" +
         (p.cid.empty() ? "Content-Disposition: attachment; filename=bild" + std::to_string(n++) + "\r\n"
                        : "Content-ID: <" + p.cid + ">\r\n") +
         "Content-Transfer-Encoding: base64\r\n\r\n" + b64(p.bytes) + "\r\n";
  }
  return m + "--b--\r\n";
}

// A total that two pictures of the most one picture may have fill exactly.
constexpr uint64_t TOTAL = 100'000'000;

// A function that returns a value cannot use the ASSERT macros, so a failed render is recorded
// here and an empty message returned. Callers then stop at their own check for HTML or for the
// number of attachments.
RenderedMessage render_ok(const std::string& raw, uint64_t total = TOTAL) {
  auto r = render_message(raw, nullptr, total);
  EXPECT_TRUE(r.ok());
  return r.ok() ? std::move(r).value() : RenderedMessage{};
}

// Each listed part as its index, and "+" with a preview or "-" without.
std::vector<std::string> listing(const RenderedMessage& m) {
  std::vector<std::string> out;
  // The index is the picture's place among the message's parts, not its place in this list. When
  // parts 0 and 1 are inlined and leave the list, the third still shows as "2-".
  for (const auto& a : m.attachments) out.push_back(std::to_string(a.index) + (a.image ? "+" : "-"));
  return out;
}

std::string img(const std::string& src) { return "<img src=\"" + src + "\">"; }

const std::string FULL = png(10'000, 5'000);  // 50 megapixels, the most one picture may have
const std::string SMALL = png(40, 30);
// Stands after FULL because objects at namespace scope in one file are initialised in the order
// they are written.
const std::string INLINED_FULL = img(data_uri("image/png", FULL));

}  // namespace

// Which pictures a message shows: inlined pictures and previews only when their size was read,
// lies within the limits and fits what is left of the message's total; in the order they come.
TEST(PictureTotal, WhatIsInlinedAndPreviewed) {
  struct Case {
    const char* name;
    std::string html;
    std::vector<Part> parts;
    // An inlined picture shows here as a data: address, a refused part as its unchanged cid:
    // address.
    std::string shown;  // the HTML after rendering
    std::vector<std::string> listed;
  };
  // At 160 megapixels it exceeds the whole total by itself. It must be refused without spending
  // anything, so that two pictures of 50 megapixels after it still get their previews.
  const std::string animation = gif(2'000, 2'000, 40);  // 160 megapixels over its frames, all kept drawn
  // A refusal does not end the spending. With parts of 40, 50, 40 and 10 megapixels, the first two
  // take 90, the third would make 130 and is refused, and the fourth fills the total to exactly
  // 100. In the last case, substr(5) takes off "data:" so that the rest of the address can follow
  // about:invalid#.
  const Case cases[] = {
      {"an SVG by its address: listed, never inlined", img("cid:s"), {{"image/svg+xml", "s", svg_entity_bomb()}},
       img("cid:s"), {"0-"}},
      {"an icon by its address: listed", img("cid:i"), {{"image/x-icon", "i", ICO}}, img("cid:i"), {"0-"}},
      {"bytes no reader knows, declared a PNG", img("cid:p"), {{"image/png", "p", "not a picture"}}, img("cid:p"), {"0-"}},
      {"a PNG declared an SVG is drawn as an SVG: listed", img("cid:p"), {{"image/svg+xml", "p", SMALL}}, img("cid:p"), {"0-"}},
      {"two of 50 megapixels fill the total exactly; a small third is listed without a preview",
       img("cid:a") + img("cid:b") + img("cid:c"),
       {{"image/png", "a", FULL}, {"image/png", "b", FULL}, {"image/png", "c", SMALL}},
       INLINED_FULL + INLINED_FULL + img("cid:c"), {"2-"}},
      {"previews share the total with inlined pictures, in the order of the parts", img("cid:a"),
       {{"image/png", "a", FULL}, {"image/png", "", FULL}, {"image/png", "", SMALL}}, INLINED_FULL, {"1+", "2-"}},
      {"a picture past the total leaves room for a smaller one after it", "",
       {{"image/png", "", png(10'000, 4'000)}, {"image/png", "", FULL}, {"image/png", "", png(10'000, 4'000)},
        {"image/png", "", png(5'000, 2'000)}},
       "", {"0+", "1+", "2-", "3+"}},
      {"an animation counts every frame", img("cid:g"), {{"image/gif", "g", animation}, {"image/png", "", FULL}, {"image/png", "", FULL}},
       img("cid:g"), {"0-", "1+", "2+"}},
      {"the HTML's own data: pictures come first", img(data_uri("image/png", FULL)) + img("cid:a"),
       {{"image/png", "a", FULL}, {"image/png", "", SMALL}}, INLINED_FULL + INLINED_FULL, {"1-"}},
      {"a data: picture past the total is dropped", INLINED_FULL + INLINED_FULL + INLINED_FULL, {},
       INLINED_FULL + INLINED_FULL + img("about:invalid#" + data_uri("image/png", FULL).substr(5)), {}},
  };
  for (const auto& c : cases) {
    auto m = render_ok(message(c.html, c.parts));
    // Stops the whole test, because the next line dereferences the HTML.
    ASSERT_TRUE(m.html.has_value()) << c.name;
    EXPECT_EQ(*m.html, c.shown) << c.name;
    EXPECT_EQ(listing(m), c.listed) << c.name;
  }
}

// 10,000 small pictures that the HTML does not show: each preview counts for at least the floor,
// so the first thousand get one and the rest are listed without.
TEST(PictureTotal, ThousandsOfSmallPicturesGetPreviewsUpToTheTotal) {
  std::string raw = "Content-Type: multipart/related; boundary=b\r\n\r\n--b\r\nContent-Type: text/html\r\n\r\n<p>Hej</p>\r\n";
  // The parts share one encoded body and differ in their content IDs. A picture of 16 x 16 has
  // only 256 pixels, so what it costs is the floor and not its area.
  const std::string body = b64(png(16, 16));
  for (int i = 0; i < 10'000; ++i)
    raw += "--b\r\nContent-Type: image/png\r\nContent-ID: <p" + std::to_string(i) + "@x>\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           body + "\r\n";
  raw += "--b--\r\n";
  auto m = render_ok(raw);
  // Must hold before the list is indexed at 999 and 1000 below.
  ASSERT_EQ(m.attachments.size(), 10'000u);
  size_t previews = 0;
  for (const auto& a : m.attachments) previews += a.image ? 1 : 0;
  // With a floor of 100,000 pixels, a total of 100,000,000 pays for 1,000 previews. The two checks
  // after it pin where the border lies: the previews go to the first parts, not to any thousand of
  // them.
  EXPECT_EQ(previews, TOTAL / PICTURE_PIXEL_FLOOR);
  EXPECT_TRUE(m.attachments[999].image.has_value());
  EXPECT_FALSE(m.attachments[1000].image.has_value());
}

// The mail's own data: addresses as the web view would read them, each alone with a full total.
TEST(PictureTotal, DataPicturesInTheHtml) {
  const std::string small = b64(SMALL);
  // 400 megapixels, refused under the limit for one picture even with the full total left.
  const std::string huge = b64(png(20'000, 20'000));
  // Leaves out "data:" because the cases spell the scheme in different ways, with references,
  // escapes or a line break. The expected text then joins about:invalid# to the same remainder.
  const std::string svg = "image/svg+xml;base64," + b64(svg_entity_bomb());
  struct Case {
    const char* name;
    std::string html;
    std::string shown;
  };
  // A refusal replaces only the scheme, in whatever spelling it has; the type and the data after
  // it stay byte for byte. An accepted address keeps even its upper case and line breaks. In the
  // last case the first SVG ends at its end tag although <g> is still open, and the second ends at
  // <p>, an HTML tag that SVG content cannot hold, so both pictures count as plain HTML and stay.
  const Case cases[] = {
      {"a small PNG", img("data:image/png;base64," + small), img("data:image/png;base64," + small)},
      {"base64 in lines, upper case", img("DATA:Image/PNG;BASE64," + small.substr(0, 20) + "\r\n " + small.substr(20)),
       img("DATA:Image/PNG;BASE64," + small.substr(0, 20) + "\r\n " + small.substr(20))},
      {"percent-encoded bytes", img("data:image/png," + percent_encoded(SMALL)), img("data:image/png," + percent_encoded(SMALL))},
      {"no type, in a style sheet", "<p style=\"background:url(data:;base64," + small + ")\">",
       "<p style=\"background:url(data:;base64," + small + ")\">"},
      {"an animation whose frames fit the total", img("data:image/gif;base64," + b64(gif(2'000, 2'000, 20))),
       img("data:image/gif;base64," + b64(gif(2'000, 2'000, 20)))},
      {"a PNG past the per-picture limit", img("data:image/png;base64," + huge), img("about:invalid#image/png;base64," + huge)},
      {"an animation past its frames' limit", img("data:image/gif;base64," + b64(gif(4'000, 4'000, 20))),
       img("about:invalid#image/gif;base64," + b64(gif(4'000, 4'000, 20)))},
      {"a too large PNG declared as text", "<p style='background:url(\"data:text/plain;base64," + huge + "\")'>",
       "<p style='background:url(\"about:invalid#text/plain;base64," + huge + "\")'>"},
      {"an SVG", img("data:" + svg), img("about:invalid#" + svg)},
      {"an SVG as text", img("data:image/svg+xml,<svg onload=x>"), img("about:invalid#image/svg+xml,<svg onload=x>")},
      {"an SVG with a PNG's bytes", img("data:image/svg+xml;base64," + small), img("about:invalid#image/svg+xml;base64," + small)},
      {"an icon", img("data:image/x-icon;base64," + b64(ICO)), img("about:invalid#image/x-icon;base64," + b64(ICO))},
      {"a picture cut short", img("data:image/png;base64,iVBORw0KGgo="), img("about:invalid#image/png;base64,iVBORw0KGgo=")},
      {"no comma", img("data:image/png;base64"), img("about:invalid#image/png;base64")},
      {"a head too long for a picture's", img("data:image/png;" + std::string(300, 'x') + ";base64," + small),
       img("about:invalid#image/png;" + std::string(300, 'x') + ";base64," + small)},
      {"at the end of the text", "<img src=data:image/png;base64,iVBOR", "<img src=about:invalid#image/png;base64,iVBOR"},
      {"a character reference for a letter", img("&#100;ata:" + svg), img("about:invalid#" + svg)},
      {"a named reference for the colon", img("data&colon;" + svg), img("about:invalid#" + svg)},
      {"a CSS escape", "<div style=\"background:url(\\64 ata:" + svg + ")\">", "<div style=\"background:url(about:invalid#" + svg + ")\">"},
      {"a line break inside the scheme", img("da\nta:" + svg), img("about:invalid#" + svg)},
      {"a percent escape in the type", img("data:image%2Fsvg+xml,<svg>"), img("about:invalid#image%2Fsvg+xml,<svg>")},
      {"the second picture of a srcset", "<img srcset=\"a.png 1x, data:" + svg + " 2x\">",
       "<img srcset=\"a.png 1x, about:invalid#" + svg + " 2x\">"},
      {"after an address without a comma", "<a title=\"data:\" href=x>" + img("data:" + svg),
       "<a title=\"data:\" href=x>" + img("about:invalid#" + svg)},
      {"a document is left to the page", "<a href=\"data:text/html;base64,PGI+\">x</a>", "<a href=\"data:text/html;base64,PGI+\">x</a>"},
      {"words in the text", "<p>Metadata: image/png, Data: text/plain</p>", "<p>Metadata: image/png, Data: text/plain</p>"},
      {"a custom property's small PNG", "<div style=\"--a:'data:image/png;base64," + small + "'\">",
       "<div style=\"--a:'data:image/png;base64," + small + "'\">"},
      {"a custom property's PNG past the per-picture limit", "<style>.c{--a:\"data:image/png;base64," + huge + "\"}</style>",
       "<style>.c{--a:\"about:invalid#image/png;base64," + huge + "\"}</style>"},
      // One picture in an inline SVG is drawn again for every <use>, pattern fill, marker or
      // filter that repeats it: none is drawn there, however small.
      {"a small PNG in an inline SVG", "<svg><defs><image id=p href=\"data:image/png;base64," + small + "\"/></defs><use href=#p /></svg>",
       "<svg><defs><image id=p href=\"about:invalid#image/png;base64," + small + "\"/></defs><use href=#p /></svg>"},
      {"in a pattern, a filter and HTML inside the SVG",
       "<svg style=\"background:url(data:;base64," + small + ")\"><pattern><image href='data:image/png;base64," + small + "'/></pattern>"
       "<filter><feImage href=data:image/png;base64," + small + " /></filter><foreignObject><img src=data:image/png;base64," + small + "></foreignObject></svg>",
       "<svg style=\"background:url(about:invalid#;base64," + small + ")\"><pattern><image href='about:invalid#image/png;base64," + small + "'/></pattern>"
       "<filter><feImage href=about:invalid#image/png;base64," + small + " /></filter><foreignObject><img src=about:invalid#image/png;base64," + small + "></foreignObject></svg>"},
      {"after the SVG has ended", "<svg><g></svg><img src=data:image/png;base64," + small + "><svg><p><img src=data:image/png;base64," + small + ">",
       "<svg><g></svg><img src=data:image/png;base64," + small + "><svg><p><img src=data:image/png;base64," + small + ">"},
  };
  for (const auto& c : cases) {
    std::string html = c.html;
    // A new budget for each case, since what one picture spends would otherwise decide about the
    // next.
    PictureBudget budget(TOTAL);
    // Works in place, so the case is copied first and its original kept as it was.
    bound_data_pictures(html, budget);
    EXPECT_EQ(html, c.shown) << c.name;
  }
}

// Only an address the web view loads a picture from is rewritten: words, code, links, other
// attributes and what HTML reads as text stay as written, whatever "data:" they show. An SVG is
// never drawn from a data: address, so a rewritten one shows where an address was taken.
TEST(PictureTotal, OnlyPictureAddressesAreRewritten) {
  // The verdict on an SVG does not depend on its size or on the budget, so a case here tests only
  // whether the address was recognised.
  const std::string d = "data:image/svg+xml,x";
  const std::string x = "about:invalid#image/svg+xml,x";
  struct Case {
    const char* name;
    std::string html;
    std::string shown;  // empty: as written
  };
  // What counts as an address depends on the context. A <style> in HTML is raw text, so &#100;
  // stays as it is there, while a style attribute and an SVG <style> decode it to "d". A <title>
  // holds text in HTML but markup inside SVG. A string in a custom property counts, as var() can
  // carry it into image-set(), but only up to the end of that property's value; a content: string
  // is just words.
  const Case cases[] = {
      // Left as written.
      {"words in the text", "<p>Bilden skickas som data: image/png, inte som bilaga.</p>", ""},
      {"a code sample", "<code>data:image/png;base64,iVBORw0KGgo=</code>", ""},
      {"a code sample of a tag", "<pre>&lt;img src=\"" + d + "\"&gt;</pre>", ""},
      {"a link's target", "<a href=\"https://example.test/files/data:image/png,logo\">logo</a>", ""},
      {"a link to a data: picture", "<a href=\"" + d + "\">bild</a>", ""},
      {"alt, title and other attributes", "<img alt=\"" + d + "\" title='" + d + "' data-src=" + d + " class=\"" + d + "\" src=\"a.png\">", ""},
      {"a picture address that does not begin with data:", "<img src=\"https://example.test/" + d + "\" srcset=\"b.png?" + d + " 2x\">", ""},
      {"a \"<\" that starts no tag", "<p>1 < img src=" + d + " and 2 <3 src=" + d + "</p>", ""},
      {"a comment", "<!-- <img src=\"" + d + "\"> --><!-- -- > --!><img src=" + d + ">", "<!-- <img src=\"" + d + "\"> --><!-- -- > --!><img src=" + x + ">"},
      {"a script", "<script>document.write(\"<img src='" + d + "'>\")</script>", ""},
      {"a title and a text area", "<title><img src=" + d + "></title><textarea><img src=" + d + "></textarea >", ""},
      {"a style sheet's text, strings and comments", "<style>p::after { content: \"url(" + d + ")\" } /* url(" + d + ") */ p{x:" + d + "}</style>", ""},
      {"a style attribute's string", "<p style='content:\"url(" + d + ")\"'>", ""},
      {"a function that is not url()", "<p style=\"background:xurl(" + d + ") ur\\l(y)\">", ""},
      {"a reference in a style sheet is text to CSS", "<style>p{background:url(&#100;ata:image/svg+xml,x)}</style>", ""},
      {"SVG's title is text", "<svg><title>" + d + "</title><text>" + d + "</text></svg>", ""},
      {"the end of a tag at the end of raw text", "<STYLE>p{}</StYlE ><p>" + d + "</p>", ""},
      {"content: strings are words", "<p style=\"content:'" + d + "'\"><style>p::before{content:\"" + d + "\" attr(title)}</style>", ""},
      {"a custom property's string that does not begin with data:", "<p style=\"--a:'Bilden: " + d + "'\">", ""},
      {"a string after a custom property's value ended", "<style>p{--a:1;content:'" + d + "'}q{--b:{x:'y'}} r{content:'" + d + "'}</style>", ""},
      {"a string in a function that takes no picture", "<p style=\"--a:1;b:counter(x, '" + d + "')\">", ""},

      // Picture addresses that begin with data:.
      {"src, unquoted and with blanks around =", "<img src = '" + d + "'><img src=" + d + " alt=x>", "<img src = '" + x + "'><img src=" + x + " alt=x>"},
      {"a poster and a background", "<video poster=\"" + d + "\"></video><body background=" + d + ">",
       "<video poster=\"" + x + "\"></video><body background=" + x + ">"},
      {"an SVG image by href and xlink:href", "<svg><image href=\"" + d + "\"/><image xlink:href='" + d + "'/><a href=\"" + d + "\">x</a></svg>",
       "<svg><image href=\"" + x + "\"/><image xlink:href='" + x + "'/><a href=\"" + d + "\">x</a></svg>"},
      {"srcset candidates", "<picture><source srcset=\"" + d + " 1x," + d + ",, a.png 2x\"><img srcset='a.png (x,y) 1x, " + d + "'></picture>",
       "<picture><source srcset=\"" + x + " 1x," + x + ",, a.png 2x\"><img srcset='a.png (x,y) 1x, " + x + "'></picture>"},
      {"url() in a style sheet", "<style>p{background:url(" + d + ")} q{background:URL( \"" + d + "\" )} /**/ r{--v:url('" + d + "')}</style>",
       "<style>p{background:url(" + x + ")} q{background:URL( \"" + x + "\" )} /**/ r{--v:url('" + x + "')}</style>"},
      {"image-set() strings", "<style>p{background:image-set(\"" + d + "\" 1x, url(" + d + ") 2x)}</style>",
       "<style>p{background:image-set(\"" + x + "\" 1x, url(" + x + ") 2x)}</style>"},
      {"url() in a style attribute", "<p style=\"background:url(&quot;" + d + "&quot;)\">", "<p style=\"background:url(&quot;" + x + "&quot;)\">"},
      {"character references", "<img src=\"&#x64;ata:image/svg+xml,x\"><img src=\"&#9; data&colon;image/svg+xml,x\">",
       "<img src=\"" + x + "\"><img src=\"&#9; " + x + "\">"},
      {"case, blanks before and a line break inside", "<img src=\"  DaTa:image/svg+xml,x\"><img src=\"da&#10;ta:image/svg+xml,x\">",
       "<img src=\"  " + x + "\"><img src=\"" + x + "\">"},
      {"CSS escapes", "<style>p{background:u\\72l(\\64 ata:image/svg+xml,x)}</style><p style=\"background:url(&#92;000064ata:image/svg+xml,x)\">",
       "<style>p{background:u\\72l(" + x + ")}</style><p style=\"background:url(" + x + ")\">"},
      {"SVG's style reads references", "<svg><style>rect{fill:url(&#100;ata:image/svg+xml,x)}</style></svg>",
       "<svg><style>rect{fill:url(" + x + ")}</style></svg>"},
      {"HTML inside SVG's title", "<svg><title><img src=" + d + "></title></svg>", "<svg><title><img src=" + x + "></title></svg>"},
      {"an SVG paint by url()", "<svg><rect fill=\"url(" + d + ")\" mask='url(" + d + ")'/></svg>",
       "<svg><rect fill=\"url(" + x + ")\" mask='url(" + x + ")'/></svg>"},
      {"a tag cut off by the end", "<img src=\"" + d, "<img src=\"" + x},
      {"a custom property's string, drawn through var()", "<div style=\"--a:'" + d + "'; background-image:image-set(var(--a) 1x)\">",
       "<div style=\"--a:'" + x + "'; background-image:image-set(var(--a) 1x)\">"},
      {"custom properties in a style sheet: after a comment, in a block, to the end of the value",
       "<style>.c{--a /**/ :\"" + d + "\"} .d{--B:{x:'" + d + "'} '" + d + "'; content:'" + d + "'}</style>",
       "<style>.c{--a /**/ :\"" + x + "\"} .d{--B:{x:'" + x + "'} '" + x + "'; content:'" + d + "'}</style>"},
      {"@property's initial-value", "<style>@property --a{syntax:'<string>';inherits:false;initial-value:'" + d + "'}</style>",
       "<style>@property --a{syntax:'<string>';inherits:false;initial-value:'" + x + "'}</style>"},
      {"a custom property's string with a CSS escape", "<p style=\"--a:'\\64 ata:image/svg+xml,x'\">", "<p style=\"--a:'" + x + "'\">"},
      {"an escaped custom property name", "<style>p{\\2d\\2d a:'" + d + "'}</style>", "<style>p{\\2d\\2d a:'" + x + "'}</style>"},
      {"a var() fallback and image() inside image-set()", "<p style=\"background:image-set(var(--n, '" + d + "') 1x, image('" + d + "') 2x)\">",
       "<p style=\"background:image-set(var(--n, '" + x + "') 1x, image('" + x + "') 2x)\">"},
  };
  for (const auto& c : cases) {
    std::string html = c.html;
    PictureBudget budget;
    bound_data_pictures(html, budget);
    // An empty expectation stands for the input itself, so the cases that must stay untouched need
    // not repeat their HTML.
    EXPECT_EQ(html, c.shown.empty() ? c.html : c.shown) << c.name;
  }
}

// The total is shared with the data: pictures: what they draw is counted, what is dropped is not.
TEST(PictureTotal, DataPicturesCountInTheTotal) {
  // Three pictures: one of 50 megapixels that fits, one of 400 that is dropped, and one of 40 x
  // 30, whose 1,200 pixels are raised to the floor.
  std::string html = INLINED_FULL + img("data:image/png;base64," + b64(png(20'000, 20'000))) + img("data:image/png;base64," + b64(SMALL));
  PictureBudget budget(TOTAL);
  bound_data_pictures(html, budget);
  // The dropped picture is missing from the sum. If it were charged before it was refused, nothing
  // would be left for the small one after it.
  EXPECT_EQ(budget.left(), TOTAL - 50'000'000 - PICTURE_PIXEL_FLOOR);
  // The cost is width x height x frames, but at least the floor: 2,000 x 2,000 x 40 gives
  // 160,000,000, while a single pixel costs as much as any other tiny picture.
  EXPECT_EQ(picture_cost({10'000, 5'000, 1}), 50'000'000u);
  EXPECT_EQ(picture_cost({2'000, 2'000, 40}), 160'000'000u);
  EXPECT_EQ(picture_cost({1, 1, 1}), PICTURE_PIXEL_FLOOR);
}

// The pictures an HTML body draws, in short: each run of the same address as "name*count", an
// inlined picture named "data".
std::string drawn(const std::string& html) {
  std::vector<std::pair<std::string, int>> runs;
  // Sees only src attributes in double quotes, which is how refs and img write them. A picture
  // drawn through a style sheet is therefore not in the result, though it does count against the
  // total. The step of 5 is the length of src=" itself.
  for (size_t at = html.find("src=\""); at != std::string::npos; at = html.find("src=\"", at + 5)) {
    std::string src = html.substr(at + 5, html.find('"', at + 5) - at - 5);
    std::string name = src.rfind("data:", 0) == 0 ? "data" : src;
    // Only neighbours are joined, so the order stays visible: 20 inlined pictures followed by 11
    // refused ones give "data*20 cid:b*11".
    if (!runs.empty() && runs.back().first == name) ++runs.back().second;
    else runs.push_back({name, 1});
  }
  std::string out;
  for (const auto& [name, n] : runs) out += (out.empty() ? "" : " ") + name + "*" + std::to_string(n);
  return out;
}

// Every place the HTML draws a picture is a drawing of its own: a picture is inlined only when
// all its copies fit what is left of the total, and listed (with a preview when one more drawing
// fits) when they do not.
TEST(PictureTotal, EveryCopyIsADrawing) {
  // Writes n separate tags for the same content ID, each of which counts as a drawing of its own.
  auto refs = [](const std::string& cid, int n) {
    std::string html;
    for (int i = 0; i < n; ++i) html += "<img src=\"cid:" + cid + "\" width=50 height=50>";
    return html;
  };
  const std::string mega = png(1'000, 1'000);
  const std::string tiny = png(50, 50);  // counts as the floor
  std::string own;  // the HTML's own data: copies of the megapixel
  // These 30 copies fill the total before the parts have their turn, so a part after them gets
  // neither a place in the HTML nor a preview.
  for (int i = 0; i < 30; ++i) own += img(data_uri("image/png", mega));
  // Room for exactly 30 drawings of the megapixel picture, or 300 of the tiny one at a floor of
  // 100,000 pixels.
  const uint64_t total = 30'000'000;
  struct Case {
    const char* name;
    std::string html;
    std::vector<Part> parts;
    std::string drawn;
    std::vector<std::string> listed;
  };
  // A picture is inlined for all its copies or for none. After 20 copies of a, 10 megapixels are
  // left: too few for the 11 copies of b, but enough for its one preview. With 31 copies of a,
  // none is inlined; its preview costs 1 megapixel and the 29 copies of b take the rest exactly.
  // The style sheet cases show one fewer in the result than was counted.
  const Case cases[] = {
      {"2,000 copies of one megapixel: listed, with a preview, every address left", refs("p", 2'000),
       {{"image/png", "p", mega}}, "cid:p*2000", {"0+"}},
      {"30 copies fill the total exactly", refs("p", 30), {{"image/png", "p", mega}}, "data*30", {}},
      {"31 copies are one too many", refs("p", 31), {{"image/png", "p", mega}}, "cid:p*31", {"0+"}},
      {"300 tiny copies fit", refs("t", 300), {{"image/png", "t", tiny}}, "data*300", {}},
      {"a tiny picture counts the floor each time", refs("t", 301), {{"image/png", "t", tiny}}, "cid:t*301", {"0+"}},
      {"copies spend the total for the pictures after them", refs("a", 20) + refs("b", 11),
       {{"image/png", "a", mega}, {"image/png", "b", mega}}, "data*20 cid:b*11", {"1+"}},
      {"a picture refused for its copies leaves the total to the next", refs("a", 31) + refs("b", 29),
       {{"image/png", "a", mega}, {"image/png", "b", mega}}, "cid:a*31 data*29", {"0+"}},
      {"the HTML's own copies of a data: picture count each", own + refs("p", 1), {{"image/png", "p", mega}},
       "data*30 cid:p*1", {"0-"}},
      {"words and links that name the picture are no copies",
       refs("p", 30) + "<p>cid:p</p><a href=\"cid:p\">cid:p</a><img alt=\"cid:p\" title=cid:p><!-- cid:p -->",
       {{"image/png", "p", mega}}, "data*30", {}},
      {"a picture drawn through a style sheet is a copy", refs("p", 29) + "<style>i{background:url(cid:p)}</style>",
       {{"image/png", "p", mega}}, "data*29", {}},
      {"one copy too many through a style sheet", refs("p", 30) + "<style>i{background:url(cid:p)}</style>",
       {{"image/png", "p", mega}}, "cid:p*30", {"0+"}},
  };
  for (const auto& c : cases) {
    auto m = render_ok(message(c.html, c.parts), total);
    ASSERT_TRUE(m.html.has_value()) << c.name;
    EXPECT_EQ(drawn(*m.html), c.drawn) << c.name;
    EXPECT_EQ(listing(m), c.listed) << c.name;
  }
}

// The total is half the web view's memory limit at the measured cost a pixel: nine 12-megapixel
// photos, as a phone sends them, draw as many as fit and list the rest without a preview.
TEST(PictureTotal, FollowsTheWebViewLimit) {
  for (unsigned mb : {SMALLEST_WEB_MEMORY_MB, 2048u, 4096u}) {
    const uint64_t total = message_picture_pixel_limit(mb);
    // A shift by 19 turns megabytes into half as many bytes: megabytes to bytes is a shift by 20,
    // and half of that one less. For 1024 it gives 536,870,912. The operand is widened first so
    // that larger limits do not overflow 32 bits.
    const uint64_t half = uint64_t(mb) << 19;
    // Together with the next check this pins the total to one value: the largest whole number of
    // pixels whose cost still fits in half the memory.
    EXPECT_LE(total * WEB_VIEW_BYTES_PER_PIXEL, half) << mb;
    EXPECT_GT((total + 1) * WEB_VIEW_BYTES_PER_PIXEL, half) << mb;
  }
  // Rounding down can lose up to one pixel when the halves are doubled, so a difference of 0 or 1
  // is right.
  EXPECT_LE(message_picture_pixel_limit(2048) - 2 * message_picture_pixel_limit(1024), 1u);  // twice, to the pixel
  // The default of a render that does not know the web view is the smallest web view's total.
  EXPECT_EQ(PictureBudget().left(), message_picture_pixel_limit(SMALLEST_WEB_MEMORY_MB));

  // 12,000,000 pixels, the figure that the division below uses; change both together.
  const std::string photo = png(4'000, 3'000);
  std::string html;
  std::vector<Part> parts;
  for (int i = 0; i < 9; ++i) {
    html += img("cid:foto" + std::to_string(i));
    parts.push_back({"image/png", "foto" + std::to_string(i), photo});
  }
  for (unsigned mb : {1024u, 2048u}) {
    const uint64_t fit = message_picture_pixel_limit(mb) / 12'000'000;
    // At least one photo must be left over, or the refused half of the expectation would go
    // untested.
    ASSERT_LT(fit, 9u) << mb;
    auto m = render_ok(message(html, parts), message_picture_pixel_limit(mb));
    ASSERT_TRUE(m.html.has_value());
    std::string shown;
    std::vector<std::string> listed;
    for (uint64_t i = 0; i < 9; ++i) {
      // The photos are all of one size, so the first ones are inlined and the rest keep their cid:
      // address. What is left after them is less than one photo, so a preview does not fit either
      // and each remaining one is listed with "-". The message has no other parts, so the loop
      // counter equals the listed index.
      shown += img(i < fit ? data_uri("image/png", photo) : "cid:foto" + std::to_string(i));
      if (i >= fit) listed.push_back(std::to_string(i) + "-");
    }
    EXPECT_EQ(*m.html, shown) << mb;
    EXPECT_EQ(listing(m), listed) << mb;
  }
}
