#pragma once
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace vrel {

// Where the HTML draws a part of its own message by the part's Content-ID: the picture addresses
// (mail/html_picture_addresses.h) that read "cid:" and the id, read as the web view reads an
// address (references and CSS escapes undone, blanks around it and tabs and line breaks in it
// left out, the scheme in any case) with the id's percent escapes undone (RFC 2392). Text, links,
// other attributes, a custom property's strings and addresses inside an inline <svg> (where one
// picture is drawn without bound) are none. The HTML is read once however many parts look up
// their places, so thousands of parts beside a large body cost one reading and a look-up each.
class CidPictures {
 public:
  struct Place {
    size_t begin = 0;  // the address's bytes in the HTML
    size_t end = 0;
    size_t piece = 0;  // the piece of HTML it is in, for HTML read in pieces
  };

  explicit CidPictures(std::string_view html);
  // HTML in pieces that are each read on their own; the places come in the order of the pieces.
  explicit CidPictures(std::span<const std::string> pieces);

  // The places that name `id` and no picture has taken yet, in the order they come.
  std::span<const Place> places(const std::string& id) const;
  // The first `count` of those take `picture` (a data: address) in place of theirs.
  void take(const std::string& id, size_t count, std::string picture);
  bool any_taken() const { return !taken_.empty(); }
  // `html` (the HTML it was made from) with every taken place's address replaced.
  std::string write(std::string_view html) const;
  // The same for the pieces it was made from.
  void write(std::vector<std::string>& pieces) const;

 private:
  struct Waiting {
    std::vector<Place> places;
    size_t next = 0;  // the places before it are taken
  };
  void read(std::string_view html, size_t piece);

  std::unordered_map<std::string, Waiting> by_id_;
  std::vector<std::string> pictures_;
  std::vector<std::pair<Place, size_t>> taken_;  // a place and its picture
};

}  // namespace vrel
