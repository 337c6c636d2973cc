// Mail whose body is more than one part, in the shapes common mailers send: every text is shown,
// every picture is drawn or listed, and every listed part saves as it was sent.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mail/render.h"
#include "mail/shown_body.h"
#include "html_pieces.h"

using namespace vrel;

namespace {

// Borrows the encoder behind data_uri and cuts off its prefix. Base64 has no comma, so the first
// one ends the prefix.
std::string b64(std::string_view bytes) {
  std::string u = data_uri("x", bytes);
  return u.substr(u.find(',') + 1);
}

// A JPEG whose header tells its size (w x h), told apart from others by `mark`.
std::string jpeg(int w, int h, char mark) {
  // Height comes before width, each as two bytes with the high one first: 64 x 48 is written as 0,
  // 48, 0, 64.
  std::string s = "\xFF\xD8\xFF\xC0";
  // The length is given because the literal holds a zero byte, where a string built from a plain
  // pointer would stop. The same goes for the other pieces with zeros below.
  s += std::string("\x00\x11\x08", 3);
  s += {char(h >> 8), char(h & 255), char(w >> 8), char(w & 255)};
  s += std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10);
  s += "\xFF\xFE";
  s += std::string("\x00\x04", 2);
  // These two bytes are what differs between pictures of the same size, so a mixed-up pair shows
  // when bytes are compared.
  s += {mark, mark};
  s += "\xFF\xD9";
  return s;
}

// PHOTO1 and PHOTO2 share their size on purpose and differ in the mark alone.
const std::string PHOTO1 = jpeg(64, 48, 'a'), PHOTO2 = jpeg(64, 48, 'b'), PHOTO3 = jpeg(48, 64, 'c');
const std::string PDF = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\nbody\n%%EOF\n";
const std::string SOUND = std::string("ID3\x04\x00\x00\x00\x00\x00\x00\xFF\xFB\x90\x64", 14);

// Headers are passed without a final CRLF, as the blank line is added here. The CRLF after the
// body belongs to the next boundary in MIME, so a saved part must not end with it.
std::string part(const std::string& boundary, const std::string& headers, const std::string& body) {
  return "--" + boundary + "\r\n" + headers + "\r\n\r\n" + body + "\r\n";
}
std::string text_part(const std::string& boundary, const std::string& text) {
  return part(boundary, "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit", text);
}
std::string html_part(const std::string& boundary, const std::string& html) {
  return part(boundary, "Content-Type: text/html; charset=utf-8", html);
}
// Extra headers bring their own CRLF in front. Adding it for an empty string would make a blank
// line too early and push a line break into the body.
std::string photo_part(const std::string& boundary, const std::string& headers, const std::string& bytes) {
  return part(boundary, "Content-Type: image/jpeg\r\nContent-Transfer-Encoding: base64" + (headers.empty() ? "" : "\r\n" + headers),
              b64(bytes));
}
std::string pdf_part(const std::string& boundary) {
  return part(boundary,
              "Content-Type: application/pdf; name=\"avtal.pdf\"\r\nContent-Disposition: attachment; filename=\"avtal.pdf\"\r\n"
              "Content-Transfer-Encoding: base64",
              b64(PDF));
}
// Closes the outer boundary itself, so a nested multipart in `parts` has to bring its own closing
// line, such as "--m--". The boundary is quoted because one of the shapes uses "=", which is not
// allowed in an unquoted parameter.
std::string mail(const std::string& type, const std::string& boundary, const std::string& parts) {
  return "From: Anna <anna@example.se>\r\nSubject: Bilder\r\nMIME-Version: 1.0\r\nContent-Type: " + type +
         "; boundary=\"" + boundary + "\"\r\n\r\n" + parts + "--" + boundary + "--\r\n";
}

std::string uri(const std::string& bytes) { return "data:image/jpeg;base64," + b64(bytes); }

// What one listed attachment shows: "index:name:mime", "+" when it has a preview.
std::vector<std::string> listed(const RenderedMessage& m) {
  // The index shown is the attachment's own number and not its place in this list. The two differ
  // when a picture drawn in the HTML is left out of the list but keeps its number.
  std::vector<std::string> out;
  for (const auto& a : m.attachments)
    out.push_back(std::to_string(a.index) + ":" + a.name + ":" + a.mime + (a.image ? "+" : ""));
  return out;
}

// `saved` can be longer than `attachments`: the last shape lists numbers 1 and 2 but saves three
// parts, since number 0 is drawn in the HTML.
struct Shape {
  const char* name;
  std::string raw;
  std::optional<std::vector<std::string>> html;  // the HTML shown, piece by piece, or none
  std::string text;
  std::vector<std::string> attachments;
  std::vector<std::string> saved;  // the bytes of every position of the attachment list, in order
};

std::vector<Shape> shapes() {
  std::vector<Shape> s;
  // With no HTML part there is nowhere to draw the photos, so they are listed with previews
  // although they were sent inline. The texts around them are joined with an empty line between.
  s.push_back({"a phone's photos between two texts",
               mail("multipart/mixed", "p",
                    text_part("p", "Här är bilderna från i går.") +
                        photo_part("p", "Content-Disposition: inline; filename=IMG_1001.jpeg", PHOTO1) +
                        photo_part("p", "Content-Disposition: inline; filename=IMG_1002.jpeg", PHOTO2) +
                        photo_part("p", "Content-Disposition: inline; filename=IMG_1003.jpeg", PHOTO3) +
                        text_part("p", "Skickat från min iPhone")),
               std::nullopt,
               "Här är bilderna från i går.\r\n\r\nSkickat från min iPhone",
               {"0:IMG_1001.jpeg:image/jpeg+", "1:IMG_1002.jpeg:image/jpeg+", "2:IMG_1003.jpeg:image/jpeg+"},
               {PHOTO1, PHOTO2, PHOTO3}});
  // A part without a name is called after its number plus one, so index 0 becomes bilaga-1.jpg.
  // The footer claims us-ascii but holds a UTF-8 letter, which must still come out readable.
  s.push_back({"a picture without disposition, a file and a footer",
               mail("multipart/mixed", "===============1==",
                    part("===============1==", "Content-Type: text/plain; charset=\"us-ascii\"\r\nMIME-Version: 1.0\r\n"
                                               "Content-Transfer-Encoding: 7bit", "Se bifogat.") +
                        part("===============1==", "Content-Type: image/jpeg\r\nMIME-Version: 1.0\r\nContent-Transfer-Encoding: base64",
                             b64(PHOTO1)) +
                        pdf_part("===============1==") +
                        part("===============1==", "Content-Type: text/plain; charset=\"us-ascii\"\r\nMIME-Version: 1.0\r\n"
                                               "Content-Transfer-Encoding: 7bit", "-- \nFöreningen")),
               std::nullopt,
               "Se bifogat.\r\n\r\n-- \nFöreningen",
               {"0:bilaga-1.jpg:image/jpeg+", "1:avtal.pdf:application/pdf"},
               {PHOTO1, PDF}});
  // The HTML side of the alternative is itself a mixed part, so the HTML comes in two pieces. The
  // plain text is taken from the other side alone and is not repeated, and the file inside the
  // alternative must still be listed.
  s.push_back({"a file placed between two HTML parts",
               mail("multipart/alternative", "a",
                    text_part("a", "Hej!\r\n\r\nSkriv under och skicka tillbaka senast fredag.") +
                        part("a", "Content-Type: multipart/mixed; boundary=\"m\"",
                             html_part("m", "<html><body><p>Hej!</p></body></html>") + pdf_part("m") +
                                 html_part("m", "<html><body><p>Skriv under och skicka tillbaka senast fredag.</p></body></html>") +
                                 "--m--")),
               std::vector<std::string>{"<html><body><p>Hej!</p></body></html>",
                                        "<html><body><p>Skriv under och skicka tillbaka senast fredag.</p></body></html>"},
               "Hej!\r\n\r\nSkriv under och skicka tillbaka senast fredag.",
               {"0:avtal.pdf:application/pdf"},
               {PDF}});
  // With HTML around it, the photo is drawn as a piece of its own between the two parts. It is
  // listed as well, but without "+", as it can already be seen.
  s.push_back({"a photo placed between two HTML parts",
               mail("multipart/alternative", "a",
                    text_part("a", "Titta här") +
                        part("a", "Content-Type: multipart/mixed; boundary=\"m\"",
                             html_part("m", "<p>Titta här</p>") +
                                 photo_part("m", "Content-Disposition: inline; filename=\"katt.jpg\"", PHOTO2) +
                                 html_part("m", "<p>Fin, va?</p>") + "--m--")),
               std::vector<std::string>{"<p>Titta här</p>", "<img src=\"" + uri(PHOTO2) + "\">", "<p>Fin, va?</p>"},
               "Titta här",
               {"0:katt.jpg:image/jpeg"},
               {PHOTO2}});
  // The alternative is shown as HTML, so the plain footer after it has to be turned into HTML or
  // it would be missing from the page. In the plain text the footer is joined unescaped.
  s.push_back({"a list's footer after the mail's own alternative",
               mail("multipart/mixed", "l",
                    part("l", "Content-Type: multipart/alternative; boundary=\"a\"",
                         text_part("a", "Veckans nyheter") + html_part("a", "<h1>Veckans nyheter</h1>") + "--a--") +
                        text_part("l", "Avregistrera: <https://lista.example.se/av?a=1&b=2>\r\n\"Listan\"")),
               std::vector<std::string>{"<h1>Veckans nyheter</h1>",
                                        "<div style=\"white-space: pre-wrap\">Avregistrera: &lt;<a href=\"https://lista.example.se/av?a=1&amp;b=2\">"
                                        "https://lista.example.se/av?a=1&amp;b=2</a>&gt;\r\n&quot;Listan&quot;</div>"},
               "Veckans nyheter\r\n\r\nAvregistrera: <https://lista.example.se/av?a=1&b=2>\r\n\"Listan\"",
               {},
               {}});
  // Inline disposition does not make a sound something the body can show: it is listed as a file,
  // and the texts on both sides are still joined.
  s.push_back({"a sound sent inline",
               mail("multipart/mixed", "s",
                    text_part("s", "Lyssna:") +
                        part("s", "Content-Type: audio/mpeg\r\nContent-Disposition: inline; filename=\"halsning.mp3\"\r\n"
                                  "Content-Transfer-Encoding: base64",
                             b64(SOUND)) +
                        text_part("s", "Kram")),
               std::nullopt,
               "Lyssna:\r\n\r\nKram",
               {"0:halsning.mp3:audio/mpeg"},
               {SOUND}});
  // A file name makes a text an attachment and keeps it out of the body. It takes a number like
  // the others, so the nameless picture after it is index 2 and is called bilaga-3.jpg.
  s.push_back({"a named text among pictures",
               mail("multipart/mixed", "n",
                    text_part("n", "Två bilder och en lista.") + photo_part("n", "", PHOTO1) +
                        part("n", "Content-Type: text/plain; charset=utf-8; name=\"lista.txt\"\r\n"
                                  "Content-Disposition: inline; filename=\"lista.txt\"", "mjölk\r\nägg") +
                        photo_part("n", "", PHOTO2)),
               std::nullopt,
               "Två bilder och en lista.",
               {"0:bilaga-1.jpg:image/jpeg+", "1:lista.txt:text/plain", "2:bilaga-3.jpg:image/jpeg+"},
               {PHOTO1, "mjölk\r\nägg", PHOTO2}});
  // In a digest, a part without Content-Type is a whole mail and not plain text. Each one is
  // therefore listed as a file of its own, and its bytes start at its From line, after the blank
  // line that ends the empty part headers.
  s.push_back({"a list digest",
               mail("multipart/mixed", "d",
                    text_part("d", "Innehåll: 1. Möte 2. Fika") +
                        part("d", "Content-Type: multipart/digest; boundary=\"g\"",
                             "--g\r\n\r\nFrom: a@example.se\r\nSubject: Möte\r\n\r\nKl 10.\r\n"
                             "--g\r\n\r\nFrom: b@example.se\r\nSubject: Fika\r\n\r\nKl 15.\r\n--g--")),
               std::nullopt,
               "Innehåll: 1. Möte 2. Fika",
               {"0:bifogat-vrel-1.eml:application/octet-stream", "1:bifogat-vrel-2.eml:application/octet-stream"},
               {"From: a@example.se\r\nSubject: Möte\r\n\r\nKl 10.", "From: b@example.se\r\nSubject: Fika\r\n\r\nKl 15."}});
  // The first part of a related is its root, and here that is the picture. The HTML after it is
  // then not the body but a listed file, saved with its cid address untouched.
  s.push_back({"a related whose first part is a picture",
               mail("multipart/related", "r",
                    photo_part("r", "Content-ID: <bild@x>", PHOTO3) + html_part("r", "<img src=\"cid:bild@x\">")),
               std::nullopt,
               "",
               {"0:bilaga-1.jpg:image/jpeg+", "1:bilaga-2.bin:text/html"},
               {PHOTO3, "<img src=\"cid:bild@x\">"}});
  // The cid address is replaced by the picture's data, so the picture is not listed. It still
  // holds number 0, which is why the files start at 1 and the nameless one, index 2, is called
  // bilaga-3.pdf.
  s.push_back({"unchanged: an alternative with a Content-ID picture, then two files",
               mail("multipart/mixed", "o",
                    part("o", "Content-Type: multipart/alternative; boundary=\"a\"",
                         text_part("a", "Se bilden") +
                             part("a", "Content-Type: multipart/related; boundary=\"r\"",
                                  html_part("r", "<p>Se bilden</p><img src=\"cid:p1@x\">") +
                                      photo_part("r", "Content-ID: <p1@x>", PHOTO1) + "--r--") +
                             "--a--") +
                        pdf_part("o") +
                        part("o", "Content-Type: application/pdf\r\nContent-Transfer-Encoding: base64", b64(PDF))),
               std::vector<std::string>{"<p>Se bilden</p><img src=\"" + uri(PHOTO1) + "\">"},
               "Se bilden",
               {"1:avtal.pdf:application/pdf", "2:bilaga-3.pdf:application/pdf"},
               {PHOTO1, PDF, PDF}});
  return s;
}

}  // namespace

// Rendering, reading one attachment, reading several and walking the parsed message must agree on
// number and order. A change to how one of them counts would make a click in the list open or save
// another part.
TEST(BodyParts, EveryTextShownEveryPartDrawnOrListed) {
  for (const Shape& shape : shapes()) {
    SCOPED_TRACE(shape.name);
    auto r = render_message(shape.raw);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(html_pieces(r->html), shape.html);
    EXPECT_EQ(r->text, shape.text);
    EXPECT_EQ(listed(*r), shape.attachments);
    // One numbering for opening, saving, forwarding and drafts.
    for (size_t i = 0; i < shape.saved.size(); ++i) {
      auto one = attachment_of_raw(shape.raw, i);
      ASSERT_TRUE(one.ok()) << i;
      EXPECT_EQ(one->bytes, shape.saved[i]) << i;
      // Names are compared where the part is listed; a picture drawn in the HTML has bytes to
      // check but no list entry.
      for (const auto& a : r->attachments)
        if (a.index == i) {
          EXPECT_EQ(one->name, a.name);
        }
    }
    // One number past the end must fail, which shows that `saved` names all the parts and none is
    // left unseen.
    EXPECT_FALSE(attachment_of_raw(shape.raw, shape.saved.size()).ok());
    std::vector<uint64_t> all;
    for (size_t i = 0; i < shape.saved.size(); ++i) all.push_back(i);
    auto forwarded = attachments_of_raw(shape.raw, all);
    ASSERT_TRUE(forwarded.ok());
    std::vector<std::string> bytes;
    for (const auto& f : *forwarded) bytes.push_back(f.bytes);
    EXPECT_EQ(bytes, shape.saved);
    auto parsed = ParsedMessage::parse(shape.raw);
    ASSERT_TRUE(parsed.has_value());
    // The vector is used again for the walk, so the forwarded bytes must be cleared first or they
    // would stand in front of the new ones.
    bytes.clear();
    attachment_list(*parsed, [&](ForwardedPart&& f) {
      bytes.push_back(f.bytes);
      return true;
    });
    EXPECT_EQ(bytes, shape.saved);
  }
}

// Each HTML part is read on its own, so what one leaves open takes nothing of the next; a
// picture among them is drawn within the message's total, in a piece of its own, and listed
// without a preview; past the total it is listed alone and its place leaves nothing behind.
TEST(BodyParts, HtmlPartsAreReadEachOnItsOwn) {
  // The picture sits between the two HTML parts, so anything `first` leaves open would swallow it
  // if the parts were simply put together as one text.
  const std::string between = photo_part("m", "Content-Disposition: inline; filename=\"a.jpg\"", PHOTO1);
  auto html_mail = [&](const std::string& first, const std::string& last) {
    return mail("multipart/mixed", "m", html_part("m", first) + between + html_part("m", last));
  };
  using Pieces = std::vector<std::string>;
  struct Case {
    const char* name;
    std::string raw;
    // The pixel total that render_message may spend on pictures. PHOTO1 takes 64 x 48 = 3072, so 0
    // leaves no room for it.
    uint64_t picture_pixels;
    Pieces html;
    std::vector<std::string> attachments;
  };
  // Also serves the Content-ID case, where the sender's img tag becomes exactly this text once its
  // cid address is replaced.
  const std::string drawn = "<img src=\"" + uri(PHOTO1) + "\">";
  const uint64_t room = message_picture_pixel_limit(1024);
  const std::vector<Case> cases = {
      {"drawn", html_mail("<p>a</p>", "<p>b</p>"), room, {"<p>a</p>", drawn, "<p>b</p>"}, {"0:a.jpg:image/jpeg"}},
      {"past the total", html_mail("<p>a</p>", "<p>b</p>"), 0, {"<p>a</p>", "<p>b</p>"}, {"0:a.jpg:image/jpeg"}},
      {"after a comment left open", html_mail("<p>a</p><!--", "<p>b</p>"), room, {"<p>a</p><!--", drawn, "<p>b</p>"},
       {"0:a.jpg:image/jpeg"}},
      {"after a link left open", html_mail("<a href=\"https://x.example\">a", "<p>b</p>"), room,
       {"<a href=\"https://x.example\">a", drawn, "<p>b</p>"}, {"0:a.jpg:image/jpeg"}},
      {"after an inline SVG left open", html_mail("<svg><g>", "<p>b</p>"), room, {"<svg><g>", drawn, "<p>b</p>"},
       {"0:a.jpg:image/jpeg"}},
      // The HTML draws it by its Content-ID: drawn there, not a second time in its place.
      {"referenced by its Content-ID",
       mail("multipart/mixed", "m",
            html_part("m", "<p>a</p><img src=\"cid:x@y\">") + photo_part("m", "Content-ID: <x@y>", PHOTO1) +
                html_part("m", "<p>b</p>")),
       room, {"<p>a</p>" + drawn, "<p>b</p>"}, {}},
      // A part that begins as the pieces' text does is still one piece, as the sender wrote it.
      {"a mark of the sender's own",
       mail("multipart/mixed", "m", html_part("m", "<!--vrel-parts:x--><p>a<!--vrel-part:x--></p>")), room,
       {"<!--vrel-parts:x--><p>a<!--vrel-part:x--></p>"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = render_message(c.raw, nullptr, c.picture_pixels);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(html_pieces(r->html), std::optional<Pieces>(c.html));
    EXPECT_EQ(listed(*r), c.attachments);
    // These two strings pick out the cases that contain the photo; the last case has none to save.
    // Number 0 must give the photo whether it was drawn, refused for its size or left out of the
    // list.
    if (c.raw.find("a.jpg") != std::string::npos || c.raw.find("x@y") != std::string::npos) {
      auto saved = attachment_of_raw(c.raw, 0);
      ASSERT_TRUE(saved.ok());
      EXPECT_EQ(saved->bytes, PHOTO1);
    }
  }
  // One HTML part keeps its text exactly.
  auto one = render_message(mail("multipart/mixed", "m", html_part("m", "<p>a</p><!--")));
  ASSERT_TRUE(one.ok());
  EXPECT_EQ(one->html, std::optional<std::string>("<p>a</p><!--"));
}

// A text among HTML parts reads as it does alone: escaped, its web addresses links ending where
// the page's own reading of plain text ends them; texts joined keep their own line ends.
TEST(BodyParts, TextsAmongHtmlAndJoined) {
  const std::string open = "<div style=\"white-space: pre-wrap\">";
  // Takes the address already escaped, as it stands the same in the href and in the visible text.
  auto link = [](const std::string& url) { return "<a href=\"" + url + "\">" + url + "</a>"; };
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"a < b & \"c\"", "a &lt; b &amp; &quot;c&quot;"},
      {"Se https://x.se/a?b=1&c=2.", "Se " + link("https://x.se/a?b=1&amp;c=2") + "."},
      {"(http://x.se/a) och 'http://y.se'", "(" + link("http://x.se/a") + ") och '" + link("http://y.se") + "'"},
      {"http://x.se/a\xC2\xA0sedan", link("http://x.se/a") + "\xC2\xA0sedan"},
      {"http://x.se/\xE3\x80\x80" "b", link("http://x.se/") + "\xE3\x80\x80" "b"},
      {"<https://x.se/\">", "&lt;" + link("https://x.se/") + "&quot;&gt;"},
      {"http:// och https://.,!", "http:// och https://.,!"},
      {"javascript:alert(1) ftp://x.se HTTP://X.SE", "javascript:alert(1) ftp://x.se HTTP://X.SE"},
      {"åhttps://x.se/ä!", "å" + link("https://x.se/ä") + "!"},
  };
  for (const auto& [text, html] : texts) EXPECT_EQ(plain_text_as_html(text), open + html + "</div>") << text;

  // The flag chooses CRLF for a text that has no line end of its own. Empty texts are skipped. "a"
  // gets two CRLF, "b\n" already ends a line and gets one more "\n" of its own kind despite the
  // flag, and "c\r\n" gets one more CRLF.
  EXPECT_EQ(join_body_texts({"a", "", "b\n", "c\r\n", "d"}, true), "a\r\n\r\nb\n\nc\r\n\r\nd");
  EXPECT_EQ(join_body_texts({"a", "b"}, false), "a\n\nb");
  // With nothing but empty texts there must be no separator left over, so the body is truly empty.
  EXPECT_EQ(join_body_texts({"", ""}, true), "");
}
