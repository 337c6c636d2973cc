#include "smtp/data.h"

namespace vrel::smtp {

std::string encode_data(std::string_view raw) {
  std::string out;
  out.reserve(raw.size() + raw.size() / 64 + 8);
  bool line_start = true;
  for (size_t i = 0; i < raw.size(); ++i) {
    char c = raw[i];
    if (c == '\r' || c == '\n') {
      if (c == '\r' && i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
      out += "\r\n";
      line_start = true;
      continue;
    }
    if (line_start && c == '.') out += '.';
    // Copy the rest of the line in one go; the byte loop above only sees line ends.
    size_t end = raw.find_first_of("\r\n", i);
    if (end == std::string_view::npos) end = raw.size();
    out.append(raw.data() + i, end - i);
    i = end - 1;
    line_start = false;
  }
  if (!line_start) out += "\r\n";
  out += ".\r\n";
  return out;
}

}  // namespace vrel::smtp
