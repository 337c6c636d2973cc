#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "mail/html_text.h"
#include "mail/render.h"
#include "html_pieces.h"
#include "util/utf8.h"

using namespace vrel;

namespace {

std::string b64(std::string_view bytes) {
  // data_uri is the program's encoder; take the part after the comma.
  std::string u = data_uri("x", bytes);
  return u.substr(u.find(',') + 1);
}

// A base64 body broken into 76-character lines, as mail carries it.
std::string b64_lines(std::string_view bytes) {
  std::string flat = b64(bytes), out;
  for (size_t i = 0; i < flat.size(); i += 76) out += flat.substr(i, 76) + "\r\n";
  return out;
}

RenderedMessage render_ok(const std::string& raw) {
  auto r = render_message(raw);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message);
  return r.ok() ? std::move(r).value() : RenderedMessage{};
}

std::vector<std::string> names(const RenderedMessage& m) {
  std::vector<std::string> out;
  for (const auto& a : m.attachments) out.push_back(std::to_string(a.index) + ":" + a.name);
  return out;
}

// A real 1 x 1 PNG: previews are given only to pictures whose header tells their size.
const std::string PNG = std::string(
    "\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\0\x01\0\0\0\x01\x08\x06\0\0\0\x1f\x15\xc4\x89\0\0\0\x0aIDATx\x9c"
    "c\0\x01\0\0\x05\0\x01\x0d\x0a\x2d\xb4\0\0\0\0IEND\xae\x42\x60\x82", 67);

// The header of a PNG of w x h pixels and nothing more: all a size reader looks at.
std::string png_header(uint32_t w, uint32_t h) {
  auto be32 = [](uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  return std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR", 16) + be32(w) + be32(h) + std::string("\x08\x06\0\0\0\0\0\0\0", 9);
}

size_t count(const std::string& text, const std::string& needle) {
  size_t n = 0;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

}  // namespace

TEST(Render, BodiesFromTheStructure) {
  auto plain = render_ok("From: Anna <anna@example.se>\r\nSubject: Hej\r\nContent-Type: text/plain; charset=utf-8\r\n"
                         "Content-ID: <x@y>\r\n\r\nHej då\r\n");
  EXPECT_FALSE(plain.html.has_value());
  EXPECT_EQ(plain.text, "Hej då\r\n");
  EXPECT_TRUE(plain.attachments.empty());

  auto html = render_ok("Content-Type: text/html; charset=iso-8859-1\r\nContent-Transfer-Encoding: quoted-printable\r\n\r\n"
                        "<html><head><title>T</title><style>p{}</style></head><body><p>R=E4kning&nbsp;&amp;&#x41;&#66;</p>"
                        "<p>rad<br>tv=E5</p></body></html>\r\n");
  ASSERT_TRUE(html.html.has_value());
  EXPECT_NE(html.html->find("<p>Räkning&nbsp;"), std::string::npos);
  EXPECT_EQ(html.text, "Räkning\xC2\xA0&AB\nrad\ntvå");

  auto alt = render_ok("Content-Type: multipart/alternative; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\n"
                       "ren text\r\n--b\r\nContent-Type: text/html\r\n\r\n<b>html</b>\r\n--b--\r\n");
  EXPECT_EQ(alt.text, "ren text");
  EXPECT_EQ(alt.html, std::optional<std::string>("<b>html</b>"));

  // Nested: mixed(alternative(related(html, picture), text)... ) with an attached message.
  std::string nested =
      "Content-Type: multipart/mixed; boundary=o\r\n\r\n"
      "--o\r\nContent-Type: multipart/alternative; boundary=a\r\n\r\n"
      "--a\r\nContent-Type: text/plain; charset=utf-8\r\n\r\ntext\r\n"
      "--a\r\nContent-Type: multipart/related; boundary=r\r\n\r\n"
      "--r\r\nContent-Type: text/html\r\n\r\n<img src=\"cid:pic\">\r\n"
      "--r\r\nContent-Type: image/png\r\nContent-ID: <pic>\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
      b64_lines(PNG) + "--r--\r\n--a--\r\n"
      "--o\r\nContent-Type: message/rfc822\r\n\r\nFrom: x@y.se\r\nSubject: inne\r\n\r\ninre brödtext\r\n"
      "--o\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
      b64_lines("%PDF-1.4") + "--o--\r\n";
  auto n = render_ok(nested);
  EXPECT_EQ(n.text, "text");
  ASSERT_TRUE(n.html.has_value());
  EXPECT_EQ(*n.html, "<img src=\"data:image/png;base64," + b64(PNG) + "\">");
  EXPECT_EQ(names(n), (std::vector<std::string>{"1:bifogat-vrel-2.eml", "2:bilaga-3.pdf"}));
  EXPECT_EQ(n.attachments[1].size, 8u);
  EXPECT_EQ(n.attachments[1].mime, "application/pdf");
  auto eml = attachment_of_raw(nested, 1);
  ASSERT_TRUE(eml.ok());
  EXPECT_EQ(eml->name, "bifogat-vrel-2.eml");
  EXPECT_EQ(eml->mime, "message/rfc822");
  EXPECT_EQ(eml->bytes, "From: x@y.se\r\nSubject: inne\r\n\r\ninre brödtext");
  auto pic = attachment_of_raw(nested, 0);  // the inlined picture keeps its position
  ASSERT_TRUE(pic.ok());
  EXPECT_EQ(pic->bytes, PNG);
  EXPECT_EQ(pic->name, "bilaga-1.png");
  auto gone = attachment_of_raw(nested, 3);
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), AppError::other("Bilagan hittades inte."));
}

// Several attachments from one reading (a forward): each as attachment_of_raw gives it, in the
// order asked for, a repeat included; one index out of reach fails the whole request.
TEST(Render, AttachmentsOfRawKeepTheAskedOrder) {
  std::string raw = "Content-Type: multipart/mixed; boundary=o\r\n\r\n--o\r\nContent-Type: text/plain\r\n\r\nhej\r\n";
  for (int i = 0; i < 5; ++i) {
    raw += "--o\r\nContent-Type: text/plain; name=\"f" + std::to_string(i) + ".txt\"\r\n"
           "Content-Disposition: attachment; filename=\"f" + std::to_string(i) + ".txt\"\r\n\r\nbilaga " + std::to_string(i) + "\r\n";
  }
  raw += "--o--\r\n";
  const std::vector<std::vector<uint64_t>> asks = {{}, {4}, {0, 1, 2, 3, 4}, {4, 0, 2}, {1, 1}};
  for (const auto& ask : asks) {
    auto parts = attachments_of_raw(raw, ask);
    ASSERT_TRUE(parts.ok());
    ASSERT_EQ(parts->size(), ask.size());
    for (size_t k = 0; k < ask.size(); ++k) {
      auto one = attachment_of_raw(raw, ask[k]);
      ASSERT_TRUE(one.ok());
      EXPECT_EQ((*parts)[k].name, one->name);
      EXPECT_EQ((*parts)[k].mime, one->mime);
      EXPECT_EQ((*parts)[k].bytes, one->bytes);
      EXPECT_EQ((*parts)[k].name, "f" + std::to_string(ask[k]) + ".txt");
    }
  }
  auto out = attachments_of_raw(raw, {0, 5});
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error(), AppError::other("Bilagan hittades inte."));
  auto unreadable = attachments_of_raw("", {0});
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error(), attachment_of_raw("", 0).error());
}

TEST(Render, InliningAndNumbering) {
  auto part = [](const std::string& headers, const std::string& body) { return "--b\r\n" + headers + "\r\n\r\n" + body + "\r\n"; };
  std::string png = "Content-Type: image/png\r\nContent-Transfer-Encoding: base64";
  std::string raw = "Content-Type: multipart/related; boundary=b\r\n\r\n" +
                    part("Content-Type: text/html", "<img src=\"cid:a@b\"><img src='cid:a@b'> cid:A@B") +
                    part(png + "\r\nContent-ID: <a@b>", b64(PNG)) +            // inlined twice, not listed
                    part(png + "\r\nContent-ID: <a@b>", b64(PNG)) +            // nothing left to replace: listed
                    part(png + "\r\nContent-ID: <>", b64(PNG)) +               // empty id: listed
                    part(png + "\r\nContent-ID: <other>", b64(PNG)) +          // unreferenced: listed, previewed
                    part("Content-Type: image/svg+xml", "<svg/>") +              // no preview, .bin
                    part("Content-Type: image/png; name=\"virus.exe\"\r\nContent-Transfer-Encoding: base64", b64(PNG)) +
                    part("Content-Type: application/pdf\r\nContent-Transfer-Encoding: base64", b64("%PDF")) + "--b--\r\n";
  auto m = render_ok(raw);
  ASSERT_TRUE(m.html.has_value());
  std::string uri = "data:image/png;base64," + b64(PNG);
  EXPECT_EQ(*m.html, "<img src=\"" + uri + "\"><img src='" + uri + "'> cid:A@B");
  // The HTML body is no attachment; the inlined picture keeps position 0.
  EXPECT_EQ(names(m), (std::vector<std::string>{"1:bilaga-2.png", "2:bilaga-3.png", "3:bilaga-4.png", "4:bilaga-5.bin",
                                                "5:virus.exe", "6:bilaga-7.pdf"}));
  EXPECT_EQ(m.attachments[0].image, std::optional<std::string>(uri));
  EXPECT_EQ(m.attachments[2].image, std::optional<std::string>(uri));
  EXPECT_FALSE(m.attachments[3].image.has_value());
  EXPECT_EQ(m.attachments[3].mime, "image/svg+xml");
  EXPECT_TRUE(m.attachments[4].dangerous);
  EXPECT_FALSE(m.attachments[4].image.has_value());
  EXPECT_FALSE(m.attachments[5].dangerous);
  EXPECT_EQ(m.attachments[5].size, 4u);
}

TEST(Render, PreviewLimit) {
  for (size_t size : {size_t{14'999'999}, size_t{15'000'000}}) {
    std::string pic = png_header(800, 600);
    pic.resize(size, 'p');
    std::string raw = "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nx\r\n"
                      "--b\r\nContent-Type: image/png\r\nContent-Disposition: attachment; filename=stor.png\r\n"
                      "Content-Transfer-Encoding: base64\r\n\r\n" + b64_lines(pic) + "--b--\r\n";
    auto m = render_ok(raw);
    ASSERT_EQ(m.attachments.size(), 1u);
    EXPECT_EQ(m.attachments[0].size, size);
    EXPECT_EQ(m.attachments[0].image.has_value(), size == 14'999'999) << size;
    if (m.attachments[0].image) {
      EXPECT_EQ(m.attachments[0].image->size(), std::string("data:image/png;base64,").size() + (size + 2) / 3 * 4);
    }
  }
}

// Previews and inlining only for pictures whose header tells a size the web view can draw.
TEST(Render, PicturesTooLargeToDrawGetNoPreviewAndStayOut) {
  const std::string bomb = png_header(20'000, 20'000) + std::string(2'000, '\0');  // 400 megapixels
  const std::string photo = png_header(4032, 3024) + std::string(2'000, '\0');
  auto part = [](const std::string& headers, const std::string& body) {
    return "--b\r\n" + headers + "\r\nContent-Transfer-Encoding: base64\r\n\r\n" + b64_lines(body);
  };
  std::string raw = "Content-Type: multipart/related; boundary=b\r\n\r\n"
                    "--b\r\nContent-Type: text/html\r\n\r\n<img src=\"cid:bomb\"><img src=\"cid:photo\">\r\n" +
                    part("Content-Type: image/png\r\nContent-ID: <bomb>", bomb) +
                    part("Content-Type: image/png\r\nContent-ID: <photo>", photo) +
                    part("Content-Type: image/png; name=bomb.png", bomb) +
                    part("Content-Type: image/png; name=photo.png", photo) +
                    part("Content-Type: image/gif; name=notagif.gif", "not a picture at all") +
                    part("Content-Type: image/jpeg; name=png.jpg", PNG) + "--b--\r\n";
  auto m = render_ok(raw);
  ASSERT_TRUE(m.html.has_value());
  // The bomb keeps its address and is listed instead, so it can still be saved and opened.
  EXPECT_EQ(*m.html, "<img src=\"cid:bomb\"><img src=\"" + data_uri("image/png", photo) + "\">");
  EXPECT_EQ(names(m), (std::vector<std::string>{"0:bilaga-1.png", "2:bomb.png", "3:photo.png", "4:notagif.gif", "5:png.jpg"}));
  EXPECT_FALSE(m.attachments[0].image.has_value());
  EXPECT_EQ(m.attachments[0].size, bomb.size());
  EXPECT_FALSE(m.attachments[1].image.has_value());
  EXPECT_EQ(m.attachments[2].image, std::optional<std::string>(data_uri("image/png", photo)));
  EXPECT_FALSE(m.attachments[3].image.has_value());  // no header to read
  // The bytes tell the format, as they do for the web view; the declared type stays in the URI.
  EXPECT_EQ(m.attachments[4].image, std::optional<std::string>(data_uri("image/jpeg", PNG)));
  auto saved = attachment_of_raw(raw, 0);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->bytes, bomb);
}

// One picture referenced thousands of times is inlined until the HTML has grown by the bound;
// the references after that keep their address. Ordinary use is inlined everywhere.
TEST(Render, InliningIsBoundedByTheMessageSize) {
  const std::string pic = png_header(300, 200) + std::string(200'000 - 33, '\x5a');
  auto message = [&](size_t refs, const std::string& extra_parts) {
    std::string html;
    for (size_t i = 0; i < refs; ++i) html += "<img src=\"cid:p@x\" width=1>";
    if (!extra_parts.empty()) html += "<img src=\"cid:late@x\">";
    return "Content-Type: multipart/related; boundary=b\r\n\r\n--b\r\nContent-Type: text/html\r\n\r\n" + html +
           "\r\n--b\r\nContent-Type: image/png\r\nContent-ID: <p@x>\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           b64_lines(pic) + extra_parts + "--b--\r\n";
  };
  const std::string uri = data_uri("image/png", pic);
  const std::string late = "--b\r\nContent-Type: image/png\r\nContent-ID: <late@x>\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                           b64_lines(pic + std::string(100, 'z'));

  // 2,000 references to a 200 kB picture: a 330 kB message.
  std::string raw = message(2000, "");
  auto m = render_ok(raw);
  ASSERT_TRUE(m.html.has_value());
  size_t inlined = count(*m.html, uri);
  size_t growth_each = uri.size() - std::string("cid:p@x").size();
  EXPECT_EQ(inlined, inline_growth_limit(raw.size()) / growth_each);
  EXPECT_EQ(inlined, 7u);  // 1.9 MB of HTML, where it was 533 MB
  EXPECT_EQ(count(*m.html, "\"cid:p@x\""), 2000 - inlined);
  EXPECT_LE(m.html->size(), 2000 * std::string("<img src=\"cid:p@x\" width=1>").size() + inline_growth_limit(raw.size()));
  EXPECT_TRUE(m.attachments.empty());  // shown, so not listed

  // A picture used twice, or three times, is inlined everywhere.
  for (size_t refs : {1, 2, 3}) {
    auto few = render_ok(message(refs, ""));
    EXPECT_EQ(count(*few.html, uri), refs) << refs;
    EXPECT_EQ(count(*few.html, "cid:"), 0u) << refs;
  }

  // Once the bound is spent, a later picture that cannot be inlined even once is listed.
  std::string spent_raw = message(2000, late);
  auto spent = render_ok(spent_raw);
  ASSERT_TRUE(spent.html.has_value());
  EXPECT_EQ(count(*spent.html, uri), inline_growth_limit(spent_raw.size()) / growth_each);
  EXPECT_EQ(count(*spent.html, "<img src=\"cid:late@x\">"), 1u);
  EXPECT_EQ(names(spent), std::vector<std::string>{"1:bilaga-2.png"});
}

// Thousands of parts with a Content-ID beside a large HTML body: the HTML is read for its
// addresses once, not once for every part (that took minutes), so every part is looked up and
// the last one is inlined as the first is; the parts no address names are listed.
TEST(Render, ThousandsOfPartsBesideALargeBodyAreLookedUp) {
  std::string html;
  while (html.size() < 1'000'000) html += "<p>Hej och v\xC3\xA4lkommen!</p>";
  html += "<img src=\"cid:first\"><img src=\"cid:last\">";
  auto picture = [](const std::string& id) {
    return "--b\r\nContent-Type: image/png\r\nContent-ID: <" + id + ">\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           b64_lines(PNG);
  };
  std::string raw = "Content-Type: multipart/related; boundary=b\r\n\r\n--b\r\nContent-Type: text/html\r\n\r\n" + html +
                    "\r\n" + picture("first");
  const int unused = 3000;
  for (int i = 0; i < unused; ++i) raw += "--b\r\nContent-Type: image/gif\r\nContent-ID: <u" + std::to_string(i) + ">\r\n\r\nx\r\n";
  raw += picture("last") + "--b--\r\n";
  ASSERT_LT(raw.size(), 1'500'000u);
  auto m = render_ok(raw);
  ASSERT_TRUE(m.html.has_value());
  EXPECT_EQ(count(*m.html, data_uri("image/png", PNG)), 2u);
  EXPECT_EQ(count(*m.html, "cid:"), 0u);
  // Every part but the inlined first and last is listed, each with its own position.
  ASSERT_EQ(m.attachments.size(), static_cast<size_t>(unused));
  EXPECT_EQ(m.attachments.front().index, 1u);
  EXPECT_EQ(m.attachments.back().index, static_cast<uint64_t>(unused));
}

// A part is inlined only where the HTML draws it by a whole "cid:" picture address, read as the
// web view reads an address; text, links, other attributes and comments keep their words, and a
// longer id that begins with another's is another's. Inside an inline SVG, where one picture is
// drawn again for every <use> of it, nothing is inlined: the part is listed.
TEST(Render, CidPicturesOnlyWherePicturesAreDrawn) {
  const std::string two = png_header(2, 2);
  const std::string p1 = data_uri("image/png", PNG), p10 = data_uri("image/png", two);
  auto picture = [](const std::string& id, const std::string& bytes) {
    return "--b\r\nContent-Type: image/png\r\nContent-ID: <" + id + ">\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           b64_lines(bytes);
  };
  struct Case {
    const char* name;
    std::string html;
    std::string shown;
    std::vector<std::string> listed;
  };
  const Case cases[] = {
      {"text, a link, other attributes and a comment keep their words",
       "<p>Se cid:p1 och <a href=\"cid:p1\">cid:p1</a></p><img title=\"cid:p1\" alt=cid:p1 src=\"cid:p1\"><!-- <img src=cid:p1> -->",
       "<p>Se cid:p1 och <a href=\"cid:p1\">cid:p1</a></p><img title=\"cid:p1\" alt=cid:p1 src=\"" + p1 + "\"><!-- <img src=cid:p1> -->",
       {"1:bilaga-2.png"}},
      {"an id that begins with another's", "<img src=\"cid:p10\"><img src=cid:p1x>", "<img src=\"" + p10 + "\"><img src=cid:p1x>",
       {"0:bilaga-1.png"}},
      {"the address as the web view reads it",
       "<img src=\" CID:p1\t \"><img src=\"cid&#58;p&#x31;\"><div style=\"background:url( 'c\\69 d:p1' )\"></div>"
       "<style>p{background:url(cid:p1)}</style><img srcset=\"cid:p1 1x, a.png 2x\">",
       "<img src=\"" + p1 + "\"><img src=\"" + p1 + "\"><div style=\"background:url( '" + p1 + "' )\"></div>"
       "<style>p{background:url(" + p1 + ")}</style><img srcset=\"" + p1 + " 1x, a.png 2x\">",
       {"1:bilaga-2.png"}},
      {"the id's percent escapes undone", "<img src=\"cid:p%31%30\">", "<img src=\"" + p10 + "\">", {"0:bilaga-1.png"}},
      {"inside an inline SVG: listed", "<svg><defs><image id=i href=\"cid:p1\"/></defs><use href=#i /></svg>",
       "<svg><defs><image id=i href=\"cid:p1\"/></defs><use href=#i /></svg>", {"0:bilaga-1.png", "1:bilaga-2.png"}},
      {"a custom property's string: words until it begins with data:", "<p style=\"--a:'cid:p1'\">", "<p style=\"--a:'cid:p1'\">",
       {"0:bilaga-1.png", "1:bilaga-2.png"}},
  };
  for (const auto& c : cases) {
    const std::string raw = "Content-Type: multipart/related; boundary=b\r\n\r\n--b\r\nContent-Type: text/html\r\n\r\n" + c.html +
                            "\r\n" + picture("p1", PNG) + picture("p10", two) + "--b--\r\n";
    auto m = render_ok(raw);
    ASSERT_TRUE(m.html.has_value()) << c.name;
    EXPECT_EQ(*m.html, c.shown) << c.name;
    EXPECT_EQ(names(m), c.listed) << c.name;
  }
}

// Long HTML gives its text in time that grows with its length; the text itself is unchanged.
TEST(HtmlText, LongDocuments) {
  std::string html, want;
  for (int i = 0; i < 20'000; ++i) {
    html += "<p>Lorem ipsum <b>dolor</b> sit amet.</p>";
    want += "Lorem ipsum dolor sit amet.\n";
  }
  html += "<p>slut &amp; klart</p>";
  want += "slut & klart";
  EXPECT_EQ(html_to_text(html), want);
}

TEST(Render, NamesCharsetsAndHeaders) {
  std::string raw =
      "From: =?iso-8859-1?q?J=F6ns?= <jons@example.se>, Other <o@example.se>\r\n"
      "From: \"  Sista  \" <sista@example.se>\r\n"
      "To: Grupp: a@example.se, \"B\" <b@example.se>;, Tom <>\r\n"
      "Cc: Tomt:;\r\n"
      "Reply-To: svar@example.se\r\n"
      "Subject: \xE5tta \xF6l\r\n"  // 8-bit Latin-1 header
      "Subject:   =?utf-8?b?w4RyZW5kZQ==?= \r\n"
      "Date: Tue, 11 Sep 2001 00:05:05 -0400\r\n"
      "Message-ID: <id3@host>\r\n"
      "References: <id1@host>\r\n <id2@host>\r\n"
      "Content-Type: multipart/mixed; boundary=b\r\n\r\n"
      "--b\r\nContent-Type: text/plain; charset=iso-8859-1\r\n\r\nK\xE4ra\r\n"
      "--b\r\nContent-Type: text/plain; charset=iso-8859-1\r\n"
      "Content-Disposition: attachment; filename*=utf-8''r%C3%A4kning%20mars.txt\r\n\r\n\xE5\xE4\xF6\r\n"
      "--b\r\nContent-Type: application/octet-stream; name=\"namn.bin\"\r\n"
      "Content-Disposition: attachment; filename*0*=utf-8''l%C3%A5ng; filename*1=\"_del.dat\"\r\n\r\nx\r\n"
      "--b\r\nContent-Type: application/pdf; name=\"fr\xC3\xA5n-typ.pdf\"\r\nContent-Disposition: attachment; filename=\"\xE2\x80\x8B \"\r\n\r\ny\r\n"
      "--b\r\nContent-Type: application/pdf; name=\"=?utf-8?q?bj=C3=B6rn.pdf?=\"\r\n\r\nz\r\n"
      "--b\r\nContent-Type: image/jpeg\r\nContent-Disposition: attachment; FILENAME=stor.jpg\r\n\r\nj\r\n"
      "--b--\r\n";
  auto m = render_ok(raw);
  EXPECT_EQ(m.from_name, "Sista");
  EXPECT_EQ(m.from_addr, "sista@example.se");
  EXPECT_EQ(m.to, (std::vector<AddressEntry>{{"", "a@example.se"}, {"B", "b@example.se"}}));
  EXPECT_TRUE(m.cc.empty());
  EXPECT_EQ(m.reply_to, (std::vector<AddressEntry>{{"", "svar@example.se"}}));
  EXPECT_EQ(m.subject, "Ärende");
  EXPECT_EQ(m.date, std::optional<int64_t>(1000181105));
  EXPECT_EQ(m.message_id, "id3@host");
  EXPECT_EQ(m.references, "<id1@host> <id2@host> <id3@host>");
  EXPECT_EQ(m.text, "Kära");  // the line break before a boundary belongs to the boundary
  EXPECT_EQ(names(m), (std::vector<std::string>{"0:räkning mars.txt", "1:lång_del.dat", "2:bilaga-3.pdf", "3:björn.pdf",
                                                "4:bilaga-5.jpg"}));
  // A text attachment in another character set is converted; its size counts the UTF-8 bytes.
  EXPECT_EQ(m.attachments[0].size, std::string("åäö").size());
  auto txt = attachment_of_raw(raw, 0);
  ASSERT_TRUE(txt.ok());
  EXPECT_EQ(txt->bytes, "åäö");
  EXPECT_EQ(txt->mime, "text/plain");

  // An 8-bit subject alone is read as Latin-1 rather than lost.
  auto latin = render_ok("Subject: \xE5tta \xF6l\r\n\r\nx");
  EXPECT_EQ(latin.subject, "åtta öl");
  // A lead byte that UTF-8 never uses, followed by continuation bytes, still gives valid text.
  auto odd = render_ok("Content-Type: mes 1.0\nSubject: The enclon: 1.0\xF6\xAC\x8A\x95" "ject: x\n\nbody");
  EXPECT_TRUE(utf8_lossy(odd.subject) == odd.subject) << odd.subject;
  EXPECT_EQ(odd.subject.rfind("The enclon: 1.0", 0), 0u) << odd.subject;
}

TEST(Render, ThreadingAndOddHeaders) {
  struct Case {
    std::string headers;
    std::string message_id, references;
    std::optional<int64_t> date;
    std::string subject;
  } cases[] = {
      {"", "", "", std::nullopt, ""},
      {"Message-ID: <solo@host>\r\n", "solo@host", "<solo@host>", std::nullopt, ""},
      {"References: <a@h> <b@h>\r\n", "", "<a@h> <b@h>", std::nullopt, ""},
      {"Message-ID: <first@h>\r\nMessage-ID: <last@h>\r\n", "last@h", "<last@h>", std::nullopt, ""},
      {"Date: not a date\r\n", "", "", std::nullopt, ""},
      {"Date: Mon, 01 Jan 2024 10:00:00 +0100\r\nDate: garbage\r\n", "", "", std::nullopt, ""},
      {"Date: Mon, 01 Jan 2024 10:00:00 +0100\r\n", "", "", 1704099600, ""},
      {"Subject: \t  mellanslag  \r\n", "", "", std::nullopt, "mellanslag"},
  };
  for (const auto& c : cases) {
    auto m = render_ok("From: a@b.se\r\n" + c.headers + "\r\nbody");
    EXPECT_EQ(m.message_id, c.message_id) << c.headers;
    EXPECT_EQ(m.references, c.references) << c.headers;
    EXPECT_EQ(m.date, c.date) << c.headers;
    EXPECT_EQ(m.subject, c.subject) << c.headers;
  }
  auto none = render_ok("Subject: x\r\n\r\n");
  EXPECT_EQ(none.from_name, "");
  EXPECT_EQ(none.from_addr, "");
}

TEST(Render, BrokenInputGivesAResultOrTheDefinedError) {
  // A boundary that never comes: the body is kept as far as it goes.
  auto broken = render_ok("Content-Type: multipart/mixed; boundary=nope\r\n\r\n--other\r\nContent-Type: text/plain\r\n\r\nhej\r\n");
  (void)broken;
  // Text without any header is read as a body rather than refused.
  auto headerless = render_ok("Send list submissions to\r\n\tlist@example.se\r\n");
  EXPECT_EQ(headerless.text, "Send list submissions to\r\n\tlist@example.se\r\n");
  auto empty = render_message("");
  if (!empty.ok()) {
    EXPECT_EQ(empty.error(), AppError::other("Vrelet kunde inte läsas."));
  }
  auto bad = attachment_of_raw("", 0);
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(bad.error().message == "Vrelet kunde inte läsas." || bad.error().message == "Bilagan hittades inte.");
  // NUL bytes and stray 8-bit text in a body come out as valid UTF-8.
  static const char odd_raw[] = "Content-Type: text/plain\r\n\r\na\0b\xff\xfe c";
  auto odd = render_ok(std::string(odd_raw, sizeof odd_raw - 1));
  EXPECT_TRUE(utf8_lossy(odd.text) == odd.text);
}

TEST(HtmlText, Table) {
  struct Case {
    const char* html;
    const char* text;
  } cases[] = {
      {"a  b\t\r\n c", "a b c"},
      {"<P>ett</p><p>två</P>", "ett\ntvå"},
      {"rad<BR>rad<br/>rad<br />", "rad\nrad\nrad"},
      {"a<!-- <p>dold</p> -->b", "ab"},
      {"<HEAD><title>x</title></HEAD><Script>if (a<b) {}</SCRIPT><style>p{}</style><template>t</template>synligt", "synligt"},
      {"&amp;&lt;&gt;&quot;&apos;&nbsp;", "&<>\"'\xC2\xA0"},
      {"&notit; &notin; &amp &okänd; &;", "\xC2\xACit; \xE2\x88\x89 & &okänd; &;"},
      {"&#65;&#x42;&#X43;&#0;&#xD800;&#1114112;&#x110000;", "ABC\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
      {"&NotNestedGreaterGreater;", "\xE2\xAA\xA2\xCC\xB8"},
      {"a < b <3 <a href=\"x>y\">länk</a>", "a < b <3 länk"},
      {"<div>a</div><div>b</div>", "a\nb"},
  };
  for (const auto& c : cases) EXPECT_EQ(html_to_text(c.html), c.text) << c.html;
}

TEST(Render, PythonEmailCorpus) {
  namespace fs = std::filesystem;
  fs::path dir = "/usr/lib/python3.11/test/test_email/data";
  if (!fs::exists(dir)) GTEST_SKIP() << "libpython3.11-testsuite is not installed";
  auto load = [&](const char* name) {
    std::ifstream in(dir / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  // Every message parses whole, with valid UTF-8 everywhere.
  int count = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().filename().string().rfind("msg_", 0) != 0) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::string raw((std::istreambuf_iterator<char>(in)), {});
    auto r = render_message(raw);
    ASSERT_TRUE(r.ok()) << e.path();
    for (const std::string* s : {&r->text, &r->subject, &r->from_name}) {
      EXPECT_TRUE(utf8_lossy(*s) == *s) << e.path() << ": " << *s;
    }
    for (size_t i = 0; i < r->attachments.size(); ++i) {
      auto a = attachment_of_raw(raw, r->attachments[i].index);
      ASSERT_TRUE(a.ok()) << e.path();
      EXPECT_EQ(a->bytes.size(), r->attachments[i].size) << e.path() << " #" << i;
    }
    ++count;
  }
  EXPECT_GE(count, 40);

  auto m07 = render_message(load("msg_07.txt"));
  ASSERT_TRUE(m07.ok());
  EXPECT_EQ(m07->from_name, "Barry");
  EXPECT_EQ(m07->subject, "Here is your dingus fish");
  EXPECT_EQ(m07->text, "Hi there,\n\nThis is the dingus fish.\n");
  ASSERT_EQ(m07->attachments.size(), 1u);
  EXPECT_EQ(m07->attachments[0].name, "dingusfish.gif");
  EXPECT_EQ(m07->attachments[0].mime, "image/gif");
  ASSERT_TRUE(m07->attachments[0].image.has_value());
  EXPECT_EQ(m07->attachments[0].image->rfind("data:image/gif;base64,R0lGODdh", 0), 0u);

  // Five body parts, an HTML one among texts: every one is shown, in order, the texts among the
  // HTML as their text.
  auto m10 = render_message(load("msg_10.txt"));
  ASSERT_TRUE(m10.ok());
  const std::string as_text = "<div style=\"white-space: pre-wrap\">";
  EXPECT_EQ(html_pieces(m10->html),
            (std::optional<std::vector<std::string>>({as_text + "This is a 7bit encoded message.\n</div>",
                                                      "¡This is a Quoted Printable encoded message!\n",
                                                      as_text + "This is a Base64 encoded message.</div>",
                                                      as_text + "This is a Base64 encoded message.\n</div>",
                                                      as_text + "This has no Content-Transfer-Encoding: header.\n</div>"})));
  EXPECT_EQ(m10->text, "This is a 7bit encoded message.\n\n¡This is a Quoted Printable encoded message!\n\n"
                       "This is a Base64 encoded message.\n\nThis is a Base64 encoded message.\n\n"
                       "This has no Content-Transfer-Encoding: header.\n");
  EXPECT_TRUE(m10->attachments.empty());

  // A named second text part is an attachment.
  auto m44 = render_message(load("msg_44.txt"));
  ASSERT_TRUE(m44.ok());
  EXPECT_EQ(m44->text, "a simple kind of mirror\nto reflect upon our own\n");
  ASSERT_EQ(m44->attachments.size(), 1u);
  EXPECT_EQ(m44->attachments[0].name, "msg.txt");
  EXPECT_EQ(m44->attachments[0].index, 0u);
  EXPECT_EQ(m44->message_id, "15261.36209.358846.118674@anthem.python.org");
}

TEST(Render, ATypeThatIsNoTokenNeverReachesTheHtml) {
  // The picture's type goes into the data: URI inside an attribute of the HTML body.
  for (const char* type : {"image/png\"onerror=\"alert(1)", "imag\x9c/png", "image/p ng"}) {
    std::string raw = std::string("Content-Type: multipart/related; boundary=b\r\n\r\n--b\r\nContent-Type: text/html\r\n\r\n"
                                  "<img src=\"cid:p\">\r\n--b\r\nContent-Type: ") +
                      type + "\r\nContent-ID: <p>\r\nContent-Transfer-Encoding: base64\r\n\r\n" + b64(PNG) + "\r\n--b--\r\n";
    auto m = render_ok(raw);
    ASSERT_TRUE(m.html.has_value());
    EXPECT_EQ(m.html->find("onerror"), std::string::npos) << type;
    EXPECT_EQ(utf8_lossy(*m.html), *m.html) << type;
    EXPECT_NE(m.html->find("src=\"data:"), std::string::npos) << type;
  }
}

// Address headers that GMime would read too slowly or overflow its stack on (a megabyte of group
// openings, a long list of bare words) still open, with the names our own reader finds in them.
TEST(Render, CraftedAddressHeadersOpen) {
  auto times = [](size_t n, std::string_view piece) {
    std::string s;
    s.reserve(n * piece.size());
    for (size_t i = 0; i < n; ++i) s += piece;
    return s;
  };
  const std::string raw = "From: Anna <anna@example.se>\r\nTo: " + times(350'000, "a: ") +
                          "Bo <bo@example.se>;\r\nCc: " + times(20'000, "abcdefghi, ") +
                          "c@example.se\r\nSubject: hej\r\nMessage-ID: <m@x>\r\n"
                          "Content-Type: text/plain; charset=utf-8\r\n\r\nTo: inte en rubrik\r\n";
  auto m = render_ok(raw);
  EXPECT_EQ(m.from_name, "Anna");
  EXPECT_EQ(m.from_addr, "anna@example.se");
  EXPECT_EQ(m.to, (std::vector<AddressEntry>{{"Bo", "bo@example.se"}}));
  ASSERT_EQ(m.cc.size(), kMaxAddresses);
  EXPECT_EQ(m.cc.front().addr, "abcdefghi");
  EXPECT_EQ(m.subject, "hej");
  EXPECT_EQ(m.message_id, "m@x");
  EXPECT_NE(m.text.find("To: inte en rubrik"), std::string::npos);
}
