#pragma once
// The pieces of a shown HTML body, read as the page reads them: one piece when the text does not
// begin with the pieces' start mark, else the text between the marks of the name it gives.
#include <optional>
#include <string>
#include <vector>

#include "mail/shown_body.h"

inline std::optional<std::vector<std::string>> html_pieces(const std::optional<std::string>& html) {
  if (!html) return std::nullopt;
  const std::string& h = *html;
  if (h.rfind(vrel::HTML_PIECES_START, 0) != 0) return std::vector<std::string>{h};
  const size_t name_end = h.find("-->");
  const std::string name = h.substr(vrel::HTML_PIECES_START.size(), name_end - vrel::HTML_PIECES_START.size());
  const std::string mark = std::string(vrel::HTML_PIECE_MARK) + name + "-->";
  std::vector<std::string> out;
  size_t from = name_end + 3;
  for (size_t at = h.find(mark, from);; at = h.find(mark, from)) {
    out.push_back(h.substr(from, at == std::string::npos ? std::string::npos : at - from));
    if (at == std::string::npos) break;
    from = at + mark.size();
  }
  return out;
}
