/*
 * Builds complete outgoing messages with build_message from an account and a compose record, then
 * checks the raw bytes and the envelope. Several results are read back by both Python's mail
 * parser and render_message, so the writer is held against two separate readers. Small helpers
 * supply the account, files on disk and a raw header lookup, and tests that need files work in a
 * temporary directory of their own. The last argument of build_message selects draft mode, which
 * accepts recipients and sizes that send mode refuses. One test changes XDG_RUNTIME_DIR for the
 * whole process and restores it as its last step.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "mail/header_parse.h"
#include "mail/mime_write.h"
#include "mail/outgoing.h"
#include "mail/render.h"
#include "python_mail.h"
#include "temp_dir.h"

using namespace vrel;

namespace {

Account account(const std::string& name = "Anna Berg") {
  Account a;
  a.id = a.email = "anna@exempel.test";
  a.name = name;
  return a;
}

// Parent folders are made first because ofstream does not create them. The stream is a temporary
// that closes at the end of its statement, so the bytes are on disk before the path is returned.
std::string write_file(const std::filesystem::path& p, const std::string& bytes) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
  return p.string();
}

// A file that cannot be opened reads as an empty string, so a missing golden file shows up as a
// failed comparison and not as a crash.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string header(const std::string& raw, const std::string& name) {
  std::smatch m;
  if (!std::regex_search(raw, m, std::regex("(^|\r\n)" + name + ": ([^\r]*(\r\n [^\r]*)*)"))) return "<none>";
  return m[2];
}

}  // namespace

// The byte layout of each body structure, with the Date, the Message-ID and the boundaries
// masked, against files checked by hand; VREL_UPDATE_GOLDEN=1 rewrites them.
TEST(BuildMessage, GoldenLayoutOfEachBodyStructure) {
  test::TempDir dir;
  // The explicit length keeps the bytes after the embedded NUL: 8 characters of "%PDF-1.4" plus 3
  // binary bytes make 11. Without it the string would end at the NUL.
  const std::string pdf = write_file(dir.path() / "rapport.pdf", std::string("%PDF-1.4\0\x01\xfe", 11));
  const std::string txt = write_file(dir.path() / "Anteckningar för mötet.txt", "rad ett\r\nrad två\r\n");
  struct Case {
    const char* file;
    std::optional<std::string> html;
    std::vector<std::string> attachments;
  } cases[] = {
      {"text.eml", std::nullopt, {}},
      {"alternative.eml", std::string("<p>Hej <b>Bo</b>!</p>"), {}},
      {"mixed.eml", std::nullopt, {pdf, txt}},
      {"mixed_alternative.eml", std::string("<p>Hej <b>Bo</b>!</p>"), {pdf, txt}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Compose compose;
    compose.account = "anna@exempel.test";
    // The semicolon separates recipients, while the comma inside the quotes belongs to the name.
    // Two people must come out of this, and the To header is written with a comma between them.
    compose.to = "Bo Ek <bo@exempel.test>; \"Berg, Åsa\" <asa@exempel.test>";
    compose.cc = "ce@exempel.test";
    compose.subject = "  Möte på fredag  ";
    compose.body = "Hej Bo!\n\nVi ses på fredag kl. 10.\n/Anna\n";
    // Blanks are put around the HTML here, yet the check below wraps the bare *c.html, so it
    // passes only if build_message trims the body before wrapping it.
    compose.body_html = c.html ? "  " + *c.html + "\n" : std::optional<std::string>();
    compose.attachments = c.attachments;
    auto built = build_message(account(), compose, {}, ReplyReferences{"<fraga@exempel.test>", "<a@exempel.test> <fraga@exempel.test>"}, false);
    ASSERT_TRUE(built.ok()) << built.error().message;
    EXPECT_EQ(built->env_from, "anna@exempel.test");
    // The envelope holds bare addresses without names, those of To first and then those of Cc.
    EXPECT_EQ(built->env_to, (std::vector<std::string>{"bo@exempel.test", "asa@exempel.test", "ce@exempel.test"}));

    const std::string masked = test::mask_volatile(built->raw);
    const auto golden = std::filesystem::path(VREL_SOURCE_DIR) / "tests/unit/mail/golden" / c.file;
    // With the variable set, the golden file is written just before it is read, so the comparison
    // below passes by construction. Such a run tells nothing about the layout; the changed files
    // have to be read by hand.
    if (std::getenv("VREL_UPDATE_GOLDEN")) std::ofstream(golden, std::ios::binary) << masked;
    EXPECT_EQ(masked, read_file(golden));

    auto py = test::python_parse_mail(built->raw);
    EXPECT_TRUE(py["defects"].empty());
    std::map<std::string, std::string> h;
    // Each header arrives as a name and value pair. A name that occurs twice would keep only its
    // last value in this map.
    for (auto& kv : py["headers"]) h[kv[0]] = kv[1];
    EXPECT_EQ(h["Subject"], "Möte på fredag");
    EXPECT_EQ(h["To"], "Bo Ek <bo@exempel.test>, \"Berg, Åsa\" <asa@exempel.test>");
    EXPECT_EQ(h["In-Reply-To"], "<fraga@exempel.test>");
    EXPECT_TRUE(std::regex_match(h["Message-ID"], std::regex("<[A-Za-z0-9]{36}@[^>]+>")));
    // The body was composed with plain LF but comes back with CRLF, so line ends are evened out
    // before comparing.
    EXPECT_EQ(std::regex_replace(py["text"].get<std::string>(), std::regex("\r\n"), "\n"), compose.body);
    if (c.html) {
      EXPECT_EQ(py["html"].get<std::string>(), wrap_html_body(*c.html));
    }
    EXPECT_EQ(py["attachments"].size(), c.attachments.size());

    // Our own reader agrees with Python's.
    auto ours = render_message(built->raw);
    ASSERT_TRUE(ours.ok()) << ours.error().message;
    EXPECT_EQ(ours->subject, h["Subject"]);
    EXPECT_EQ(ours->from_name, "Anna Berg");
    EXPECT_EQ(ours->to, (std::vector<AddressEntry>{{"Bo Ek", "bo@exempel.test"}, {"Berg, Åsa", "asa@exempel.test"}}));
    EXPECT_EQ(ours->cc, (std::vector<AddressEntry>{{"", "ce@exempel.test"}}));
    // Our reader gives the ID without its angle brackets, so the first and last characters of the
    // raw header value are cut off.
    EXPECT_EQ(ours->message_id, h["Message-ID"].substr(1, h["Message-ID"].size() - 2));
    EXPECT_EQ(std::regex_replace(ours->text, std::regex("\r\n"), "\n"),
              std::regex_replace(py["text"].get<std::string>(), std::regex("\r\n"), "\n"));
    EXPECT_EQ(ours->html.has_value(), !py["html"].is_null());
    if (ours->html) {
      EXPECT_EQ(*ours->html, py["html"].get<std::string>());
    }
    // This has to stop the test on a mismatch, since the loop below indexes both lists with the
    // same i.
    ASSERT_EQ(ours->attachments.size(), py["attachments"].size());
    for (size_t i = 0; i < ours->attachments.size(); ++i) {
      EXPECT_EQ(ours->attachments[i].name, py["attachments"][i]["name"].get<std::string>());
      EXPECT_EQ(ours->attachments[i].mime, py["attachments"][i]["type"].get<std::string>());
      // The list position can serve as the part index here because none of these messages holds an
      // inline picture, which would take up an index without being listed.
      auto part = attachment_of_raw(built->raw, i);
      ASSERT_TRUE(part.ok());
      EXPECT_EQ(part->bytes, py["attachments"][i]["bytes"].get<std::string>());
    }
    if (!c.attachments.empty()) {
      EXPECT_EQ(py["attachments"][1]["name"], "Anteckningar för mötet.txt");
      EXPECT_EQ(py["attachments"][1]["type"], "text/plain");
      EXPECT_EQ(py["attachments"][0]["bytes"].get<std::string>(), read_file(pdf));
    }
  }
}

// Each row gives the expected error, or nullopt when the message must be built. The pairs of rows
// show what a draft lets through: a bad address, no recipient at all and attachments over the
// limit. A file that cannot be read is refused in a draft too.
TEST(BuildMessage, RefusalsInTheirOrder) {
  test::TempDir dir;
  // This file alone fills the limit exactly and is accepted, so the limit is inclusive. Adding the
  // single byte of ett.bin is what tips the sum over.
  const std::string big = write_file(dir.path() / "stor.bin", std::string(MAX_ATTACHMENT_BYTES, 'x'));
  const std::string one = write_file(dir.path() / "ett.bin", "x");
  struct Case {
    const char* name;
    Account acc;
    std::string to, cc;
    std::vector<std::string> files;
    bool draft;
    std::optional<std::string> error;
    ErrorKind kind = ErrorKind::Input;
  } cases[] = {
      {"bad account address", account(), "bo@exempel.test", "", {}, false, "Kontots e-postadress är ogiltig.", ErrorKind::Other},
      {"bad cc in send mode", account(), "bo@exempel.test", "hej hopp", {}, false,
       "Adressen \"hej hopp\" ser inte ut som en riktig e-postadress. Kontrollera stavningen."},
      {"bad cc in a draft", account(), "bo@exempel.test", "hej hopp", {}, true, std::nullopt},
      {"nobody in send mode", account(), " ; ", "", {}, false, "Skriv vem vrelet ska skickas till."},
      {"nobody in a draft", account(), "", "", {}, true, std::nullopt},
      {"missing file", account(), "bo@exempel.test", "", {one, (dir.path() / "borta.pdf").string()}, true,
       "Filen \"borta.pdf\" kunde inte läsas. Den kan ha flyttats eller tagits bort."},
      {"exactly 24 MiB", account(), "bo@exempel.test", "", {big}, false, std::nullopt},
      {"one byte more", account(), "bo@exempel.test", "", {big, one}, false,
       "Bilagorna är för stora för att skickas (högst 24 MB tillsammans). Ta bort någon bilaga och försök igen."},
      {"one byte more in a draft", account(), "bo@exempel.test", "", {big, one}, true, std::nullopt},
  };
  // Only the address is spoiled. The id stays valid, so the refusal comes from the address and not
  // from an account that does not match the record.
  cases[0].acc.email = "inte en adress";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Compose compose;
    compose.account = c.acc.id;
    compose.to = c.to;
    compose.cc = c.cc;
    compose.attachments = c.files;
    auto built = build_message(c.acc, compose, {}, std::nullopt, c.draft);
    if (!c.error) {
      EXPECT_TRUE(built.ok()) << built.error().message;
      continue;
    }
    ASSERT_FALSE(built.ok());
    EXPECT_EQ(built.error().message, *c.error);
    // The kind is checked apart from the text: a bad account address gives Other, while the faults
    // the writer of the message can correct give Input.
    EXPECT_EQ(built.error().kind, c.kind);
  }
}

// Covers fields that are blank, doubled or malformed in the record, and which of them still leave
// a header behind.
TEST(BuildMessage, HeadersFromTheRecord) {
  Compose c;
  c.account = "anna@exempel.test";
  c.to = "bo@exempel.test, inte bra";
  c.cc = "bo@exempel.test";
  c.subject = "   ";
  c.body_html = " \n ";
  // A draft: the bad piece is dropped, Bo stays twice in the envelope, an empty subject is written.
  auto built = build_message(account("   "), c, {{"vidare.eml", "message/rfc822", "From: x\r\n\r\nhej\r\n"}},
                             ReplyReferences{"", "<a@b>"}, true);
  ASSERT_TRUE(built.ok());
  const std::string& raw = built->raw;
  EXPECT_EQ(header(raw, "From"), "anna@exempel.test");
  EXPECT_EQ(header(raw, "Subject"), "");
  EXPECT_EQ(header(raw, "To"), "bo@exempel.test");
  // The empty reply ID suppresses both headers, even though the references list "<a@b>" has
  // content.
  EXPECT_EQ(header(raw, "In-Reply-To"), "<none>");
  EXPECT_EQ(header(raw, "References"), "<none>");
  EXPECT_EQ(header(raw, "User-Agent"), "Vrel");
  EXPECT_EQ(built->env_to, (std::vector<std::string>{"bo@exempel.test", "bo@exempel.test"}));
  // No HTML after trimming: text and the forwarded part in multipart/mixed.
  auto py = test::python_parse_mail(raw);
  // The parts are listed parent before child, so the final text/plain is the body inside the
  // forwarded message and not a further attachment.
  EXPECT_EQ(py["structure"], nlohmann::json({"multipart/mixed", "text/plain", "message/rfc822", "text/plain"}));

  // The doubled angle brackets around the ID must come out as a single pair, "<id@x>".
  auto spaced = build_message(account(" Anna "), c, {}, ReplyReferences{"<<id@x>>", "<id@x>"}, true);
  ASSERT_TRUE(spaced.ok());
  EXPECT_EQ(header(spaced->raw, "From"), "\" Anna \" <anna@exempel.test>");
  EXPECT_EQ(header(spaced->raw, "In-Reply-To"), "<id@x>");

  Compose empty;
  empty.account = "anna@exempel.test";
  auto draft = build_message(account(), empty, {}, std::nullopt, true);
  ASSERT_TRUE(draft.ok());
  // A draft may have no recipient. The envelope is then empty, and To and Cc are left out
  // altogether instead of being written empty.
  EXPECT_TRUE(draft->env_to.empty());
  EXPECT_EQ(header(draft->raw, "To"), "<none>");
  EXPECT_EQ(header(draft->raw, "Cc"), "<none>");
}

// The unreadable file is named by the last real component of its path, also when the path ends
// in a slash or a ".".
TEST(BuildMessage, AnUnreadablePathNamesItsLastComponent) {
  test::TempDir dir;
  std::filesystem::create_directory(dir.path() / "Semester");
  const std::string root = dir.path().string();
  // Trailing slashes and a final "." are skipped when the name is picked, but ".." is not resolved
  // to a folder name. That path and the root therefore show an empty name between the quotes.
  struct Case {
    std::string path, shown;
  } cases[] = {
      {root + "/Semester/", "Semester"},   // a folder, opened but not a file
      {root + "/Semester/.", "Semester"},
      {root + "/borta.pdf/", "borta.pdf"}, // missing
      {root + "/borta.pdf//", "borta.pdf"},
      {root + "/Semester/..", ""},
      {"/", ""},
  };
  for (const auto& c : cases) {
    auto r = read_attachment_file(c.path);
    ASSERT_FALSE(r.ok()) << c.path;
    // The entire error is compared, so its kind is covered along with its text.
    EXPECT_EQ(r.error(), AppError::input("Filen \"" + c.shown + "\" kunde inte läsas. Den kan ha flyttats eller tagits bort."))
        << c.path;
  }
}

TEST(BuildMessage, ALinkInThePrivateAttachmentFolderIsNotFollowed) {
  test::TempDir runtime;
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  // The value is copied before setenv runs, because the pointer from getenv may no longer be valid
  // afterwards. From then on, old only tells whether the variable was set.
  const std::string saved = old ? old : "";
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  const auto folder = runtime.path() / "vrel-bilagor" / "utkast-1-2";
  // The target is an ordinary readable file, and both links point to it. The different outcomes
  // can therefore only come from where each link lies.
  const std::string secret = write_file(runtime.path() / "hemlig.txt", "hemligt");
  write_file(folder / "vanlig.txt", "vanlig");
  std::filesystem::create_symlink(secret, folder / "lank.txt");
  std::filesystem::create_symlink(secret, runtime.path() / "egen-lank.txt");

  auto plain = read_attachment_file((folder / "vanlig.txt").string());
  // A plain file in the same folder must be readable, which shows that the refusal below concerns
  // the link and not the folder.
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain->bytes, "vanlig");
  auto link = read_attachment_file((folder / "lank.txt").string());
  ASSERT_FALSE(link.ok());
  EXPECT_EQ(link.error().message, "Filen \"lank.txt\" kunde inte läsas. Den kan ha flyttats eller tagits bort.");
  // Elsewhere a link is the user's own choice and is read.
  auto own = read_attachment_file((runtime.path() / "egen-lank.txt").string());
  ASSERT_TRUE(own.ok());
  EXPECT_EQ(own->bytes, "hemligt");

  // A variable that was unset before is removed again, since an empty value is not the same as
  // none to code that reads it.
  if (old)
    ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  else
    ::unsetenv("XDG_RUNTIME_DIR");
}

// A quoted local part (with a blank, too) is written as it is, in send and draft mode alike; the
// account's own address follows the same rule.
TEST(BuildMessage, QuotedLocalPartsAreWrittenInBothModes) {
  Compose c;
  c.account = "anna@exempel.test";
  c.to = "\"bo\"@kund.test, Bo Ek <\"bo ek\"@kund.test>";
  for (bool draft : {false, true}) {
    SCOPED_TRACE(draft ? "draft" : "send");
    auto built = build_message(account(), c, {}, std::nullopt, draft);
    ASSERT_TRUE(built.ok()) << built.error().message;
    EXPECT_EQ(header(built->raw, "To"), "\"bo\"@kund.test, Bo Ek <\"bo ek\"@kund.test>");
    // The quotes are part of the address, so the envelope keeps them as well; without them "bo ek"
    // would hold a bare blank.
    EXPECT_EQ(built->env_to, (std::vector<std::string>{"\"bo\"@kund.test", "\"bo ek\"@kund.test"}));
  }
  Account quoted = account();
  // Only the address changes, so the record's account still matches the id.
  quoted.email = "\"anna berg\"@exempel.test";
  auto from_quoted = build_message(quoted, c, {}, std::nullopt, false);
  ASSERT_TRUE(from_quoted.ok()) << from_quoted.error().message;
  EXPECT_EQ(header(from_quoted->raw, "From"), "Anna Berg <\"anna berg\"@exempel.test>");
}

// No line of a built message is longer than 998 octets, whatever the subject or a recipient's
// name, and both readers get the text back exactly.
TEST(BuildMessage, LongSubjectsAndNamesFoldWithinTheLineLimit) {
  // At 1500 characters without a blank, the word cannot fit on a line of 998 and offers no place
  // to fold, so it must be split some other way.
  const std::string word(1500, 'w');
  const std::string swedish =
      "Återträff för årskursen på Ängsö slott: ändrade tider, nya vägbeskrivningar och önskemål om mat. "
      "Svara gärna före fredag så att köket hinner beställa råvaror åt alla gäster, även de som äter grönt!!!";
  // The rows mix unbroken words, text outside ASCII and a subject that already looks like an
  // encoded word. That last one must return as typed and not be decoded to "inte kodat".
  const std::string subjects[] = {
      word,
      "Kort " + word + " slut",
      std::string(700, 'x') + "ö" + std::string(700, 'y'),
      "=?utf-8?q?inte_kodat?=",
      "Vanlig rubrik med åäö",
      // Words of whole characters hold 44 bytes here, so every word is padded.
      std::string(700, 'x') + [] {
        std::string s;
        for (int i = 0; i < 200; ++i) s += "ä";
        return s;
      }(),
      swedish,
      swedish + " " + word,
  };
  for (const auto& subject : subjects) {
    SCOPED_TRACE(subject.substr(0, 40));
    Compose c;
    c.account = "anna@exempel.test";
    c.to = "\"" + std::string(1200, 'n') + "\" <bo@kund.test>";
    c.subject = subject;
    auto built = build_message(account(), c, {}, ReplyReferences{"<" + word + "@x>", "<" + word + "@x>"}, false);
    ASSERT_TRUE(built.ok());
    const std::string& raw = built->raw;
    size_t start = 0, longest = 0;
    // Measures the distance between one CRLF and the next, leaving out the CRLF itself, which is
    // also how the limit of 998 is counted.
    for (size_t nl; (nl = raw.find("\r\n", start)) != std::string::npos; start = nl + 2)
      longest = std::max(longest, nl - start);
    EXPECT_LE(longest, 998u);
    auto py = test::python_parse_mail(raw);
    std::string theirs;
    for (const auto& h : py["headers"])
      if (h[0].get<std::string>() == "Subject") theirs = h[1].get<std::string>();
    EXPECT_EQ(theirs, subject);
    // Python's address reader keeps the blanks between encoded words of a name; ours follows
    // the standard and drops them.
    auto ours = render_message(raw);
    ASSERT_TRUE(ours.ok());
    EXPECT_EQ(ours->subject, subject);
    // The header fetch of the sync reads it the same, as the Sent folder's list shows it.
    auto fields = parse_header_section(raw);
    ASSERT_TRUE(fields);
    EXPECT_EQ(fields->subject, subject);
    // Stops here if the long name was broken into several recipients, since the lines below read
    // the first entry.
    ASSERT_EQ(ours->to.size(), 1u);
    EXPECT_EQ(ours->to[0].name, std::string(1200, 'n'));
    EXPECT_EQ(ours->to[0].addr, "bo@kund.test");
    EXPECT_EQ(header(raw, "In-Reply-To"), "<none>");  // a word too long for a line is left out
  }
}
