/*
 * Finds the picture addresses in HTML that name an id with "cid:" and later puts other text in
 * their place. Construction files each such address under its id as a range in its piece of HTML.
 * places() shows the ranges of an id still waiting, take() assigns some of them one text, and
 * write() copies the HTML with the assigned ranges replaced. The ranges are offsets into the HTML
 * as read, so write() needs that same HTML, unchanged.
 */
#include "mail/html_cid_pictures.h"

#include <algorithm>

#include "mail/html_picture_addresses.h"

namespace vrel {

namespace {

bool is_hex(uint32_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
uint32_t hex_value(uint32_t c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// The id a "cid:" address names, read as the web view takes an address: without the blanks and
// controls around it and the tabs and line breaks in it, the scheme in any case, the id's
// percent escapes undone. False, after a few characters, for any other address.
bool cid_of(std::string_view html, const PictureAddress& a, std::string& id) {
  MarkupReader read(html, a.decoding, a.end);
  MarkupUnit u = read.at(a.begin);
  auto next = [&] {
    do u = read.at(u.end);
    while (u.cp == '\t' || u.cp == '\n' || u.cp == '\r');
  };
  while (u.cp != MARKUP_END && u.cp <= 0x20) u = read.at(u.end);
  for (char want : std::string_view("cid:")) {
    while (u.cp == '\t' || u.cp == '\n' || u.cp == '\r') u = read.at(u.end);
    // The colon is compared exactly: setting bit 0x20 folds "C" to "c", but would also turn the
    // control character 0x1A into ":".
    if (u.cp == MARKUP_END || (want == ':' ? u.cp != ':' : (u.cp | 0x20) != static_cast<uint32_t>(want))) return false;
    next();
  }
  std::string text;
  size_t kept = 0;  // up to its last character that is no blank
  for (; u.cp != MARKUP_END; next()) {
    text.append(u.text.data(), u.len);
    if (u.cp > 0x20) kept = text.size();
  }
  text.resize(kept);
  id.clear();
  // One pass, so an undone escape is not read again: "%2541" gives "%41", not "A". A "%" without
  // two hex digits after it stays as written.
  for (size_t k = 0; k < text.size(); ++k) {
    if (text[k] == '%' && k + 2 < text.size() && is_hex(static_cast<unsigned char>(text[k + 1])) &&
        is_hex(static_cast<unsigned char>(text[k + 2]))) {
      id += static_cast<char>(hex_value(static_cast<unsigned char>(text[k + 1])) * 16 +
                              hex_value(static_cast<unsigned char>(text[k + 2])));
      k += 2;
    } else {
      id += text[k];
    }
  }
  return true;
}

}  // namespace

CidPictures::CidPictures(std::string_view html) : CidPictures(std::span<const std::string>()) {
  read(html, 0);
}

CidPictures::CidPictures(std::span<const std::string> pieces) {
  for (size_t k = 0; k < pieces.size(); ++k) read(pieces[k], k);
}

void CidPictures::read(std::string_view html, size_t piece) {
  std::string id;
  for_each_picture_address(html, [&](const PictureAddress& a) {
    if (a.in_svg || a.data_only) return;
    if (cid_of(html, a, id)) by_id_[id].places.push_back({a.begin, a.end, piece});
  });
}

std::span<const CidPictures::Place> CidPictures::places(const std::string& id) const {
  auto at = by_id_.find(id);
  if (at == by_id_.end()) return {};
  return std::span<const Place>(at->second.places).subspan(at->second.next);
}

void CidPictures::take(const std::string& id, size_t count, std::string picture) {
  auto at = by_id_.find(id);
  if (at == by_id_.end() || count == 0) return;
  Waiting& w = at->second;
  // Keeps next within places, so this subtraction cannot wrap, and a count above what is left
  // takes just the rest.
  count = std::min(count, w.places.size() - w.next);
  pictures_.push_back(std::move(picture));
  for (size_t k = 0; k < count; ++k) taken_.push_back({w.places[w.next + k], pictures_.size() - 1});
  w.next += count;
}

namespace {

using Taken = std::pair<CidPictures::Place, size_t>;

// The ranges must come sorted and apart, as each copy runs from the end of one to the beginning of
// the next. The reserved size is an upper bound, since the replaced addresses are not subtracted.
std::string written(std::string_view html, std::span<const Taken> taken, const std::vector<std::string>& pictures) {
  size_t size = html.size();
  for (const auto& [place, picture] : taken) size += pictures[picture].size();
  std::string out;
  out.reserve(size);
  size_t from = 0;
  for (const auto& [place, picture] : taken) {
    out.append(html, from, place.begin - from);
    out += pictures[picture];
    from = place.end;
  }
  out.append(html, from, std::string_view::npos);
  return out;
}

// taken_ follows the take() calls, which may go back and forth in the text.
std::vector<Taken> in_text_order(std::vector<Taken> taken) {
  std::sort(taken.begin(), taken.end(), [](const Taken& a, const Taken& b) {
    return a.first.piece != b.first.piece ? a.first.piece < b.first.piece : a.first.begin < b.first.begin;
  });
  return taken;
}

}  // namespace

std::string CidPictures::write(std::string_view html) const {
  return written(html, in_text_order(taken_), pictures_);
}

void CidPictures::write(std::vector<std::string>& pieces) const {
  const auto taken = in_text_order(taken_);
  // Each run of one piece is written in a single go, since a first replacement would shift the
  // offsets of those after it. Pieces with nothing taken stay as they are.
  for (size_t from = 0; from < taken.size();) {
    const size_t piece = taken[from].first.piece;
    size_t to = from;
    while (to < taken.size() && taken[to].first.piece == piece) ++to;
    pieces[piece] = written(pieces[piece], std::span<const Taken>(taken).subspan(from, to - from), pictures_);
    from = to;
  }
}

}  // namespace vrel
