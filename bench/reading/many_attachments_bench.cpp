// Where the time of opening a mail with thousands of attachments goes in the core: the parse and
// rendering (render_message) and the JSON answer (write_message_view), against GMime parsing the
// same bytes alone. The shapes are those of the page's bench/page/attachments_bench.py: 50,000
// small named attachments, 10,000 unused pictures with Content-IDs, 5,000 long file names.
//
//   bench_many_attachments [--runs N]
#include <gmime/gmime.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "../common/measure.h"
#include "attachment_shapes.h"
#include "reading/open_message.h"

using namespace vrel;

namespace {

double now_ms() {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

double gmime_parse(const std::string& raw) {
  double t = now_ms();
  GMimeStream* s = g_mime_stream_mem_new_with_buffer(raw.data(), raw.size());
  GMimeParser* p = g_mime_parser_new_with_stream(s);
  GMimeMessage* m = g_mime_parser_construct_message(p, nullptr);
  if (m) g_object_unref(m);
  g_object_unref(p);
  g_object_unref(s);
  return now_ms() - t;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[i + 1]));
  g_mime_init();
  auto shapes = bench::attachment_shapes();
  std::printf("%-17s %8s %8s %14s %12s %12s\n", "mail", "MB", "atts", "render_message", "JSON answer", "GMime parse");
  for (auto& s : shapes) {
    std::vector<double> render, json, parse;
    size_t atts = 0, answer = 0;
    for (int r = 0; r < runs; ++r) {
      double t0 = now_ms();
      auto rendered = render_message(s.raw);
      double t1 = now_ms();
      if (!rendered) {
        std::fprintf(stderr, "bench_many_attachments: render_message failed\n");
        return 1;
      }
      atts = rendered->attachments.size();
      MessageView v{"anna@example.se", "inbox", 1, std::move(rendered).value(), 1, false};
      AnswerText text;
      write_message_view(text, v);
      double t2 = now_ms();
      answer = text.size();
      render.push_back(t1 - t0);
      json.push_back(t2 - t1);
      parse.push_back(gmime_parse(s.raw));
    }
    std::printf("%-17s %8.1f %8zu %11.0f ms %9.0f ms %9.0f ms   answer %.1f MB\n", s.label, s.raw.size() / 1e6, atts,
                bench::median(render), bench::median(json), bench::median(parse), answer / 1e6);
  }
  return 0;
}
