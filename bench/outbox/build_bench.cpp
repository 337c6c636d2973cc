// Building an outgoing message with 20 MB of attachments, against GMime writing the same parts
// alone (a multipart/mixed of a text part and the files, base64, into a memory stream).
#include <gmime/gmime.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "../common/measure.h"
#include "mail/outgoing.h"

using namespace vrel;
using Clock = std::chrono::steady_clock;

namespace {

// Gives fractional milliseconds. The clock is monotonic, so a change of the system time during a
// run cannot distort a result.
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

std::string read_file(const std::string& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// The baseline: returns the length of the finished message and drops its bytes. The files are read
// in here, so disk reads count in its time, just as build_message is given paths and not contents.
size_t gmime_write(const std::vector<std::string>& paths, const std::string& text) {
  GMimeMultipart* mixed = g_mime_multipart_new_with_subtype("mixed");
  GMimeTextPart* body = g_mime_text_part_new_with_subtype("plain");
  g_mime_text_part_set_text(body, text.c_str());
  g_mime_multipart_add(mixed, GMIME_OBJECT(body));
  g_object_unref(body);
  for (const auto& p : paths) {
    std::string bytes = read_file(p);
    GMimePart* part = g_mime_part_new_with_type("application", "pdf");
    // The memory stream takes its own copy of the buffer. It has to, because bytes dies at the end
    // of this iteration while the part is not encoded until the whole message is written below.
    GMimeStream* mem = g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size());
    GMimeDataWrapper* wrapper = g_mime_data_wrapper_new_with_stream(mem, GMIME_CONTENT_ENCODING_DEFAULT);
    g_mime_part_set_content(part, wrapper);
    g_mime_part_set_filename(part, std::filesystem::path(p).filename().c_str());
    // Base64 turns every 3 bytes into 4 characters: 5,242,880 bytes become 6,990,508, so the four
    // files take 27,962,032 characters before line breaks. The byte count printed for GMime is
    // therefore well above 20 MiB.
    g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_BASE64);
    g_mime_multipart_add(mixed, GMIME_OBJECT(part));
    // The multipart holds the part, the part its wrapper and the wrapper the stream, each by its
    // own reference. Dropping the local ones here leaves mixed as the sole owner of the chain.
    g_object_unref(wrapper);
    g_object_unref(mem);
    g_object_unref(part);
  }
  GMimeMessage* msg = g_mime_message_new(TRUE);
  g_mime_message_add_mailbox(msg, GMIME_ADDRESS_TYPE_FROM, "Anna", "anna@exempel.test");
  g_mime_message_add_mailbox(msg, GMIME_ADDRESS_TYPE_TO, "Bo", "bo@exempel.test");
  g_mime_message_set_subject(msg, "Bilagor", "utf-8");
  g_mime_message_set_mime_part(msg, GMIME_OBJECT(mixed));
  GMimeFormatOptions* options = g_mime_format_options_new();
  // Lines end in CRLF, as mail is sent, so each line break counts as two bytes in the returned
  // length.
  g_mime_format_options_set_newline_format(options, GMIME_NEWLINE_FORMAT_DOS);
  GByteArray* out = g_byte_array_new();
  GMimeStream* stream = g_mime_stream_mem_new_with_byte_array(out);
  // The array stays this function's own: it must outlive the stream for its length to be read, and
  // it is freed by hand below. A stream that owned it would free it a second time.
  g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream), FALSE);
  g_mime_object_write_to_stream(GMIME_OBJECT(msg), options, stream);
  size_t n = out->len;
  g_object_unref(stream);
  g_byte_array_free(out, TRUE);
  g_mime_format_options_free(options);
  g_object_unref(mixed);
  g_object_unref(msg);
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = 9;
  for (int i = 1; i + 1 < argc; ++i)
    if (std::string(argv[i]) == "--runs") runs = std::stoi(argv[i + 1]);
  g_mime_init();
  auto dir = std::filesystem::temp_directory_path() / ("vrel-bench-build-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The fixed seed gives the same file contents in every run, so results from different runs can
  // be compared.
  std::mt19937 rng(7);
  std::vector<std::string> paths;
  for (int i = 0; i < 4; ++i) {  // 4 x 5 MiB of incompressible bytes
    std::string bytes(5 * 1024 * 1024, '\0');
    for (auto& c : bytes) c = static_cast<char>(rng());
    auto p = dir / ("bilaga-" + std::to_string(i) + ".pdf");
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before anything reads it.
    std::ofstream(p, std::ios::binary) << bytes;
    paths.push_back(p.string());
  }
  Account account;
  account.id = account.email = "anna@exempel.test";
  account.name = "Anna";
  Compose compose;
  compose.account = account.id;
  compose.to = "Bo <bo@exempel.test>";
  compose.subject = "Bilagor";
  compose.body = "Här kommer filerna.\n";
  compose.attachments = paths;

  std::vector<double> ours, bare;
  size_t our_size = 0, bare_size = 0;
  // The two sides alternate within each round, so a slow spell of the machine tends to hit both
  // and not just one.
  for (int r = 0; r < runs; ++r) {
    auto t = Clock::now();
    auto built = build_message(account, compose, {}, std::nullopt, true);
    // The time is taken before the result is checked, and built lives to the end of the round, so
    // freeing the message is not part of the measurement.
    ours.push_back(ms_since(t));
    if (!built) {
      std::fprintf(stderr, "build failed: %s\n", built.error().message.c_str());
      return 1;
    }
    our_size = built->raw.size();
    t = Clock::now();
    bare_size = gmime_write(paths, compose.body);
    bare.push_back(ms_since(t));
  }
  std::filesystem::remove_all(dir);
  const double a = bench::median(ours), b = bench::median(bare), ratio = a / b;
  // The mark appears strictly above the limit: 130 ms against 100 ms is 1.30 and gets none, 131 ms
  // does. It is only text; the exit status stays 0.
  std::printf("build_outgoing, 20 MiB in 4 files: %.1f ms (%zu bytes) vs GMime alone %.1f ms (%zu bytes): %.2fx%s\n", a,
              our_size, b, bare_size, ratio, ratio > 1.3 ? " (over 1.3)" : "");
  return 0;
}
