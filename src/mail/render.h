#pragma once
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "mail/header_parse.h"
#include "mail/picture_budget.h"

namespace vrel {

// One attachment of an opened message. `index` is its position in the message's attachment
// list, pictures inlined into the HTML body counted, and is how it is opened, saved and forwarded.
struct AttachmentInfo {
  uint64_t index = 0;
  std::string name;
  std::string mime;
  uint64_t size = 0;
  std::optional<std::string> image;  // a data: URI preview
  bool dangerous = false;
  bool operator==(const AttachmentInfo&) const = default;
};

// A received message parsed for display.
struct RenderedMessage {
  std::string text;
  std::optional<std::string> html;
  std::vector<AttachmentInfo> attachments;
  std::string from_name;
  std::string from_addr;
  std::vector<AddressEntry> to, cc, reply_to;
  std::string subject;
  std::optional<int64_t> date;
  std::string message_id;
  std::string references;
};

// One attachment taken out of a stored message, with its decoded content.
struct ForwardedPart {
  std::string name;
  std::string mime;
  std::string bytes;
};

// What an answer takes from the message it answers.
struct ReplyReferences {
  std::string message_id;
  std::string references;
};
inline ReplyReferences reply_references(const RenderedMessage& m) { return {m.message_id, m.references}; }

inline constexpr const char* UNREADABLE_MESSAGE = "Vrelet kunde inte läsas.";
inline constexpr const char* ATTACHMENT_NOT_FOUND = "Bilagan hittades inte.";
// A picture preview is offered up to this many bytes, and only for a picture whose header reads
// as a size within the pixel limits of mail/picture_size.h and the message's total
// (mail/picture_budget.h).
inline constexpr uint64_t PREVIEW_LIMIT = 14'999'999;
// Pictures inlined into the HTML body may make it grow by at most three times the size of the
// whole message, plus 1 MiB for small mail: every picture shown once or twice, however it was
// encoded, stays within it, while one picture referenced thousands of times stops being copied
// after a few references (those left keep their "cid:" address and show nothing). Each copy is
// one more drawing in the message's picture total (mail/picture_budget.h).
inline constexpr uint64_t inline_growth_limit(uint64_t raw_size) { return 3 * raw_size + (1u << 20); }
// The HTML is read for the parts' "cid:" addresses once, for all parts together, when it is at
// most this long: 32 times the message plus 32 MiB, beyond any HTML a message's own bytes give.
// Past it, every part is listed as an attachment and the addresses are left as they are.
inline constexpr uint64_t inline_search_limit(uint64_t raw_size) { return 32 * raw_size + (32u << 20); }

// A parsed message with its body lists; the raw bytes are read in place, so they must outlive it.
class ParsedMessage {
 public:
  static std::optional<ParsedMessage> parse(std::string_view raw);
  ParsedMessage(ParsedMessage&&) noexcept;
  ParsedMessage& operator=(ParsedMessage&&) noexcept;
  ~ParsedMessage();

  size_t attachment_count() const;
  // The attachment at a position of the attachment list, inlined pictures included.
  ForwardedPart attachment(size_t position) const;

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  explicit ParsedMessage(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// With `keep`, the parsed message is moved there instead of being freed at the end, so that a
// caller can free it (and then the raw bytes) when nobody waits any more. `picture_pixels` is
// what the message's pictures may cost together (message_picture_pixel_limit of the limit of the
// web view that shows it); pictures past it are listed without a preview.
Result<RenderedMessage> render_message(std::string_view raw, std::optional<ParsedMessage>* keep = nullptr,
                                       uint64_t picture_pixels = message_picture_pixel_limit(SMALLEST_WEB_MEMORY_MB));
Result<ForwardedPart> attachment_of_raw(std::string_view raw, uint64_t index);
// The attachments at `indexes`, in their order, from one reading of the message: a forward of
// tens of thousands of them reads it once, not once each.
Result<std::vector<ForwardedPart>> attachments_of_raw(std::string_view raw, const std::vector<uint64_t>& indexes);
// Every attachment of a parsed message in attachment-list order; `each` answers false to stop.
void attachment_list(const ParsedMessage& message, const std::function<bool(ForwardedPart&&)>& each);

// "data:{mime};base64,{...}" without line breaks.
std::string data_uri(std::string_view mime, std::string_view bytes);

}  // namespace vrel
