#include "mail/html_cid_pictures.h"

#include <algorithm>

#include "mail/html_picture_addresses.h"

namespace vrel {

namespace {

bool is_hex(uint32_t c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
uint32_t hex_value(uint32_t c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// The address as the web view takes it: without the blanks and controls around it and the tabs
// and line breaks in it.
std::string address_text(std::string_view html, const PictureAddress& a) {
  MarkupReader read(html, a.decoding, a.end);
  std::string text;
  size_t kept = 0;  // the text up to its last character that is no blank
  for (MarkupUnit u = read.at(a.begin); u.cp != MARKUP_END; u = read.at(u.end)) {
    if (u.cp == '\t' || u.cp == '\n' || u.cp == '\r') continue;
    if (u.cp <= 0x20 && text.empty()) continue;
    text.append(u.text.data(), u.len);
    if (u.cp > 0x20) kept = text.size();
  }
  text.resize(kept);
  return text;
}

// The id a "cid:" address names, its percent escapes undone; false when it is no such address.
bool cid_of(const std::string& address, std::string& id) {
  if (address.size() < 4) return false;
  for (size_t k = 0; k < 3; ++k)
    if ((address[k] | 0x20) != "cid"[k]) return false;
  if (address[3] != ':') return false;
  id.clear();
  for (size_t k = 4; k < address.size(); ++k) {
    if (address[k] == '%' && k + 2 < address.size() && is_hex(static_cast<unsigned char>(address[k + 1])) &&
        is_hex(static_cast<unsigned char>(address[k + 2]))) {
      id += static_cast<char>(hex_value(static_cast<unsigned char>(address[k + 1])) * 16 +
                              hex_value(static_cast<unsigned char>(address[k + 2])));
      k += 2;
    } else {
      id += address[k];
    }
  }
  return true;
}

}  // namespace

CidPictures::CidPictures(std::string_view html) {
  std::string id;
  for_each_picture_address(html, [&](const PictureAddress& a) {
    if (a.in_svg || a.data_only) return;
    if (cid_of(address_text(html, a), id)) by_id_[id].places.push_back({a.begin, a.end});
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
  count = std::min(count, w.places.size() - w.next);
  pictures_.push_back(std::move(picture));
  for (size_t k = 0; k < count; ++k) taken_.push_back({w.places[w.next + k], pictures_.size() - 1});
  w.next += count;
}

std::string CidPictures::write(std::string_view html) const {
  auto taken = taken_;
  std::sort(taken.begin(), taken.end(), [](const auto& a, const auto& b) { return a.first.begin < b.first.begin; });
  size_t size = html.size();
  for (const auto& [place, picture] : taken) size += pictures_[picture].size();
  std::string out;
  out.reserve(size);
  size_t from = 0;
  for (const auto& [place, picture] : taken) {
    out.append(html, from, place.begin - from);
    out += pictures_[picture];
    from = place.end;
  }
  out.append(html, from, std::string_view::npos);
  return out;
}

}  // namespace vrel
