// Times open_message (the body and its JSON answer) of a stored HTML-only mail against the same
// HTML with a short text/plain alternative, at 1, 4, 10 and 40 MB. Without the alternative the
// plain text is made from the HTML, so the two sides differ by that text and what is done with
// it (made, cut, written into the answer: the answer is nearly twice as long). The time of both
// must grow in step with the size; the aim for the ratio is 4. A second table opens 1 MB of HTML
// beside thousands of parts with and without a Content-ID, a third HTML made of data: addresses
// in crafted shapes beside plain HTML of the same size.
//
//   bench_html_open [--sizes 1,4,10,40] [--pairs N]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <unistd.h>

#include "../common/interleave.h"
#include "../common/measure.h"
#include "../common/quiet_shell.h"
#include "reading/open_message.h"
#include "store/schema.h"

using namespace vrel;
namespace fs = std::filesystem;

namespace {

void check(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "bench_html_open: %s\n", what.c_str());
    std::exit(1);
  }
}

std::string html_of(size_t bytes) {
  static const std::string unit = "<p>Lorem ipsum <b>dolor</b> sit amet, consectetur adipiscing elit.</p>\r\n";
  std::string h = "<html><body>";
  h.reserve(bytes + unit.size() + 32);
  while (h.size() < bytes) h += unit;
  return h + "</body></html>\r\n";
}

const char* HEAD =
    "From: Anna Ek <anna@example.se>\r\nTo: Bo <bo@example.se>\r\nSubject: Lorem\r\n"
    "Date: Mon, 01 Jan 2024 10:00:00 +0100\r\nMessage-ID: <lorem@example.se>\r\nMIME-Version: 1.0\r\n";

std::string html_only(const std::string& html) {
  return std::string(HEAD) + "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" + html;
}

std::string with_text(const std::string& html) {
  return std::string(HEAD) +
         "Content-Type: multipart/alternative; boundary=alt\r\n\r\n"
         "--alt\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nLorem ipsum.\r\n"
         "--alt\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" +
         html + "--alt--\r\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<int> sizes_mb = {1, 4, 10, 40};
  int pairs = 3;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--sizes") == 0) sizes_mb = bench::int_list(argv[i + 1]);
    if (std::strcmp(argv[i], "--pairs") == 0) pairs = std::max(1, std::atoi(argv[i + 1]));
  }
  fs::path dir = fs::temp_directory_path() / ("vrel-bench-html-open-" + std::to_string(getpid()));
  fs::create_directories(dir);
  auto db = store::open_database(dir / "vrel.db");
  check(db.ok(), "open db");
  auto state = std::make_shared<AppState>(std::make_shared<bench::QuietShell>(), dir, std::move(db).value(),
                                          std::vector<Account>{});
  auto store_raw = [&](uint32_t uid, const std::string& raw) {
    std::lock_guard lock(state->db_mu);
    auto st = state->db.prepare(
        "INSERT INTO messages(account, folder, uid, date, seen, raw) VALUES('anna@example.se','inbox',?1,1,1,?2)");
    check(st.ok(), "prepare");
    st->bind(1, static_cast<int64_t>(uid)).bind_blob(2, raw);
    check(st->run().ok(), "insert");
  };
  auto open_once = [&](uint32_t uid) {
    auto v = open_message_body(state, "anna@example.se", "inbox", uid);
    check(v.ok(), "open_message failed");
    AnswerText out;
    write_message_view(out, *v);
    check(out.size() > 0, "empty answer");
  };

  std::printf("open_message of an HTML-only mail (A) against the same HTML with a text alternative (B)\n");
  uint32_t uid = 1;
  double first_ms = 0;
  int first_mb = 0;
  for (int mb : sizes_mb) {
    std::string html = html_of(static_cast<size_t>(mb) * 1'000'000);
    uint32_t a = uid++, b = uid++;
    store_raw(a, html_only(html));
    store_raw(b, with_text(html));
    std::string().swap(html);
    auto r = bench::interleave(std::to_string(mb) + " MB of HTML", pairs, "html only", [&] { open_once(a); },
                               "with text", [&] { open_once(b); }, 4.0);
    if (!first_mb) first_mb = mb, first_ms = r.min_a;
    else
      std::printf("%-44s html only grows %.1fx for %.1fx the size\n", "", r.min_a / first_ms,
                  static_cast<double>(mb) / first_mb);
  }

  // Parts with a Content-ID beside 1 MB of HTML that references none of them: every such part
  // had the HTML searched once more. A: the parts carry Content-IDs; B: the same parts without.
  std::printf("\nopen_message of 1 MB of HTML with N parts that have a Content-ID (A) or none (B)\n");
  const std::string html = html_of(1'000'000);
  for (int parts : {1000, 4000, 16000}) {
    auto with_parts = [&](bool ids) {
      std::string m = std::string(HEAD) + "Content-Type: multipart/related; boundary=rel\r\n\r\n"
                      "--rel\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + html;
      for (int i = 0; i < parts; ++i)
        m += "--rel\r\nContent-Type: image/gif\r\n" +
             (ids ? "Content-ID: <bild" + std::to_string(i) + "@example.se>\r\n" : std::string("X-Nr: ") + std::to_string(i) + "\r\n") +
             "\r\nGIF\r\n";
      return m + "--rel--\r\n";
    };
    uint32_t a = uid++, b = uid++;
    store_raw(a, with_parts(true));
    store_raw(b, with_parts(false));
    bench::interleave(std::to_string(parts) + " parts", pairs, "with ids", [&] { open_once(a); }, "without", [&] { open_once(b); },
                      2.0);
  }
  // Parts that all carry one Content-ID and are no pictures, beside 1 MB of HTML that names that
  // id at every place: each part is refused after a count that stops at what the total holds, not
  // after one over every place. A: the parts carry the id; B: the same parts without.
  std::printf("\nopen_message of 1 MB of HTML naming one id everywhere with N parts of that id (A) or none (B)\n");
  std::string places;
  while (places.size() < 1'000'000) places += "<img src=\"cid:x\">";
  for (int parts : {1000, 4000, 16000}) {
    auto with_parts = [&](bool ids) {
      std::string m = std::string(HEAD) + "Content-Type: multipart/related; boundary=rel\r\n\r\n"
                      "--rel\r\nContent-Type: text/html; charset=utf-8\r\n\r\n" + places;
      for (int i = 0; i < parts; ++i)
        m += std::string("--rel\r\nContent-Type: image/gif\r\n") + (ids ? "Content-ID: <x>\r\n" : "X-Nr: <x>\r\n") + "\r\nGIF\r\n";
      return m + "--rel--\r\n";
    };
    uint32_t a = uid++, b = uid++;
    store_raw(a, with_parts(true));
    store_raw(b, with_parts(false));
    bench::interleave(std::to_string(parts) + " parts of one id", pairs, "with ids", [&] { open_once(a); }, "without",
                      [&] { open_once(b); }, 2.0);
  }

  // HTML made of data: addresses in the shapes a crafted mail can take, beside plain HTML of the
  // same size: every address is measured in the one pass over the HTML, so both must grow in
  // step with the size.
  std::printf("\nopen_message of HTML full of data: addresses (A) against plain HTML of the same size (B)\n");
  auto repeat_to = [](size_t bytes, const std::string& head, const std::string& unit, const std::string& tail) {
    std::string h = head;
    h.reserve(bytes + unit.size() + tail.size());
    while (h.size() + tail.size() < bytes) h += unit;
    return h + tail;
  };
  const std::string small_png = "iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAYAAAAf8/9hAAAAAA==";
  struct Shape {
    const char* name;
    std::string head, unit, tail;
  };
  const Shape shapes[] = {
      {"small pictures", "<p>", "<img src=\"data:image/png;base64," + small_png + "\">", "</p>"},
      {"one large picture", "<img src=\"data:image/png;base64," + small_png.substr(0, 44), "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "\">"},
      {"unterminated base64", "<img src=\"data:image/png;base64,", "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", ""},
      {"heads without a comma", "<p>", "data:image/png;", "</p>"},
      {"references and escapes", "<p style=\"", "&#100;&#97;&#116;&#97;&#58;image/svg+xml,\\64 ata:", "\"></p>"},
      {"tabs after a d", "<p>", "d\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t\t x", "</p>"},
      // Against the reading of markup: what is left open runs to the end, what nests is stacked.
      {"pictures in a style sheet", "<style>", "p{background:url(data:image/png;base64," + small_png + ")}\n", "</style>"},
      {"a srcset of commas", "<img srcset=\"", "data:image/png;base64,iVBOR , ,,, (,) ", "\">"},
      {"url( left open", "<p style=\"", "url(url(\"url('u\\72l(&#100;", "\">"},
      {"functions and SVG nested", "<svg>", "<svg><math><style>image-set(image-set(", ""},
      {"end tags that do not end raw text", "<style>", "</styl </stylex <!-- </st", "</style>"},
      {"custom properties and brackets left open", "<style>", "p{--a:'data:image/png,x' {[( var(--a, 'cid:p') --b /**/ :", "</style>"},
      {"cid: addresses of no part", "<p>", "<img src=\"cid:p@x\"><i style=\"background:url(CID:q)\"></i>", "</p>"},
      {"SVG in SVG", "", "<svg><image href=\"data:image/png,x\"/><foreignObject><img src=cid:p>", ""},
  };
  for (const auto& shape : shapes) {
    double first_ms = 0;
    int first_mb = 0;
    for (int mb : {1, 4, 16}) {
      const size_t bytes = static_cast<size_t>(mb) * 1'000'000;
      uint32_t a = uid++, b = uid++;
      store_raw(a, html_only(repeat_to(bytes, shape.head, shape.unit, shape.tail)));
      store_raw(b, html_only(html_of(bytes)));
      auto r = bench::interleave(std::string(shape.name) + ", " + std::to_string(mb) + " MB", pairs, "crafted",
                                 [&] { open_once(a); }, "plain", [&] { open_once(b); }, 4.0);
      if (!first_mb) first_mb = mb, first_ms = r.min_a;
      else
        std::printf("%-44s crafted grows %.1fx for %.1fx the size\n", "", r.min_a / first_ms, static_cast<double>(mb) / first_mb);
    }
  }
  fs::remove_all(dir);
  return 0;
}
