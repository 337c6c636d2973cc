#include "mail/mime_write.h"
#include "mail/outgoing.h"

namespace vrel {

std::string seven_bit_message(std::string_view raw) {
  // Only the layout write_message gives: 8bit parts stand directly in the multipart/mixed body,
  // their headers as written there. Anything else is left as it is.
  const std::string unchanged(raw);
  const size_t head_end = raw.find("\r\n\r\n");
  if (head_end == std::string_view::npos) return unchanged;
  constexpr std::string_view kMixed = "\r\nContent-Type: multipart/mixed;\r\n boundary=\"";
  const std::string_view head = raw.substr(0, head_end + 2);
  const size_t at = head.find(kMixed);
  if (at == std::string_view::npos) return unchanged;
  const size_t b = at + kMixed.size();
  const size_t b_end = head.find('"', b);
  if (b_end == std::string_view::npos) return unchanged;
  const std::string delimiter = "\r\n--" + std::string(head.substr(b, b_end - b));

  std::string out;
  out.reserve(raw.size() + raw.size() / 3);
  size_t copied = 0;
  size_t d = raw.find(delimiter, head_end);
  while (d != std::string_view::npos) {
    const size_t line_end = d + delimiter.size();
    if (raw.substr(line_end, 2) != "\r\n") break;  // the closing delimiter
    const size_t start = line_end + 2;
    const size_t next = raw.find(delimiter, start);
    if (next == std::string_view::npos) return unchanged;
    const std::string_view part = raw.substr(start, next - start);
    const size_t part_head = part.find("\r\n\r\n");
    if (part_head != std::string_view::npos) {
      const std::string_view headers = part.substr(0, part_head + 2);
      const size_t type = headers.find("\r\nContent-Type: ");
      if (headers.find("\r\nContent-Transfer-Encoding: 8bit\r\n") != std::string_view::npos &&
          type != std::string_view::npos) {
        // The disposition with the file name stays; the message becomes a file of its bytes.
        out.append(raw.substr(copied, start - copied));
        out.append(headers.substr(0, type + 2));
        out += "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: ";
        out += encoding_name(TransferEncoding::Base64);
        out += "\r\n\r\n";
        append_encoded(out, part.substr(part_head + 4), TransferEncoding::Base64);
        copied = next + 2;  // the encoded body's last line end opens the delimiter
      }
    }
    d = next;
  }
  if (copied == 0) return unchanged;
  out.append(raw.substr(copied));
  return out;
}

}  // namespace vrel
