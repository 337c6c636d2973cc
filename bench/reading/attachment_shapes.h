/*
 * Builds complete raw mails in memory, with CRLF line ends, for tests of how the number and naming
 * of parts affect opening a message. Each builder starts from the same header block, adds one
 * short body part, then appends count generated parts and the closing delimiter. The content
 * depends on count alone, so repeated runs get identical mails.
 */
#pragma once
// The mails with thousands of attachments that the reading benchmarks open, the same shapes as
// bench/page/attachments_bench.py: 50,000 small named attachments, 10,000 small pictures with
// Content-IDs the HTML does not use, 5,000 attachments with names of some 260 characters.
#include <cstdio>
#include <string>
#include <vector>

namespace vrel::bench {

// Ends with the blank line that closes the headers, so a caller goes straight on with its first
// delimiter. The boundary is fixed as b: every builder must write --b between parts and --b-- at
// the end.
inline std::string shape_head(const char* type) {
  return std::string("From: Anna Ek <anna@example.se>\r\nTo: bo@example.se\r\nSubject: Bilagor\r\n"
                     "Date: Mon, 02 Jun 2025 10:00:00 +0200\r\nMessage-ID: <b@example.se>\r\nMIME-Version: 1.0\r\n"
                     "Content-Type: ") + type + "; boundary=b\r\n\r\n";
}

inline std::string many_named(int count) {
  std::string m = shape_head("multipart/mixed") + "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHej!\r\n";
  char name[32];
  for (int i = 1; i <= count; ++i) {
    // Padding to five digits keeps all names 13 characters long up to 99999, as in fil-00001.txt
    // and fil-50000.txt, well within the buffer.
    std::snprintf(name, sizeof name, "fil-%05d.txt", i);
    m += std::string("--b\r\nContent-Type: text/plain; name=\"") + name + "\"\r\nContent-Disposition: attachment; filename=\"" +
         name + "\"\r\n\r\nbilaga " + std::to_string(i) + "\r\n";
  }
  return m + "--b--\r\n";
}

// The parts carry neither a file name nor a Content-Disposition, and all hold the same picture;
// only the Content-ID differs.
inline std::string unused_pictures(int count) {
  const char* png = "iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAIAAACQd1PeAAAADElEQVR4nGP4z8AAAAMBAQDJ/pLvAAAAAElFTkSuQmCC";
  std::string m = shape_head("multipart/related") + "--b\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>Hej!</p>\r\n";
  for (int i = 1; i <= count; ++i)
    m += "--b\r\nContent-Type: image/png\r\nContent-ID: <bild" + std::to_string(i) +
         "@example.se>\r\nContent-Transfer-Encoding: base64\r\n\r\n" + png + "\r\n";
  return m + "--b--\r\n";
}

inline std::string long_names(int count) {
  std::string words;
  while (words.size() < 250) words += "Protokoll-fran-styrelsens-sammantrade-om-foreningens-ekonomi-";
  // The phrase is 61 characters, so the loop stops at five copies, 305 characters, and this cuts
  // them to 250. With the dash, number and extension a name is 256 characters for part 1 and 259
  // for part 5000. The text is ASCII, so the cut cannot split a character.
  words.resize(250);
  std::string m = shape_head("multipart/mixed") + "--b\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nHej!\r\n";
  for (int i = 1; i <= count; ++i) {
    std::string name = words + "-" + std::to_string(i) + ".pdf";
    m += "--b\r\nContent-Type: application/pdf; name=\"" + name + "\"\r\nContent-Disposition: attachment; filename=\"" +
         name + "\"\r\n\r\n%PDF " + std::to_string(i) + "\r\n";
  }
  return m + "--b--\r\n";
}

struct AttachmentShape {
  const char* label;
  std::string raw;
};

// Every call generates all three mails anew and returns them together, so a caller should keep the
// result and not call this inside a timed section.
inline std::vector<AttachmentShape> attachment_shapes() {
  return {{"50,000 named", many_named(50'000)}, {"10,000 pictures", unused_pictures(10'000)},
          {"5,000 long names", long_names(5'000)}};
}

}  // namespace vrel::bench
