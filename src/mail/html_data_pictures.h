#pragma once
#include <cstddef>
#include <string>

#include "mail/picture_budget.h"

namespace vrel {

// A data: picture is measured from this many of its first decoded bytes: the header of every
// picture read by mail/picture_size.h lies within it, a JPEG's behind its Exif, colour profile
// and other segments included. The frames of an animation are counted within it too.
inline constexpr size_t DATA_PICTURE_PREFIX = 1u << 20;

// What a data: picture that may not be drawn becomes: the address the web view loads nothing
// from, in place of its "data:" (the rest of the address stays, as the fragment).
inline constexpr const char* DROPPED_PICTURE_ADDRESS = "about:invalid#";

// Measures the pictures the mail's HTML carries as data: addresses, in one pass over it: only
// the addresses the web view loads pictures from (mail/html_picture_addresses.h), read as it
// reads them: character references and CSS escapes undone where they apply, leading blanks and
// the tabs and line breaks a URL drops taken out, upper case and percent escapes taken. A picture
// whose header reads within the limits and the budget is kept and counted; one declared as a
// picture (image/...) or read as one that cannot be read, is of a type drawn by other rules (SVG)
// or lies past the limits or the budget loses its "data:", so the web view draws nothing there;
// so does every data: address inside an inline <svg>, where one picture is drawn without bound.
// Other data: addresses (a text, a document), text, links and every other attribute are left as
// they are. Changes `html` only when something is dropped.
void bound_data_pictures(std::string& html, PictureBudget& budget);

}  // namespace vrel
