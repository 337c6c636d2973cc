#pragma once
#include <cstdint>
#include <memory>
#include <string>

#include "core/answer_text.h"

#include "mail/render.h"
#include "state/app_state.h"

namespace vrel {

// An opened message as the reading view gets it.
struct MessageView {
  std::string account;
  std::string folder;
  uint32_t uid = 0;
  RenderedMessage rendered;
  int64_t date = 0;
  bool answered = false;
};

// Fetches (or reads the stored copy of) the message, renders it, and marks it read: at once in
// the store, then on the server from a thread of its own that nobody waits for.
Result<MessageView> open_message_body(const StatePtr& state, const std::string& account, const std::string& folder,
                                      uint32_t uid);

// open_message_body, run once per message at a time: an open of a message whose open is still
// under way waits for that one and shares its result instead of rendering the mail again (a
// person clicking a slow mail again would otherwise start one more conversion each time).
std::shared_ptr<const Result<MessageView>> open_message_shared(const StatePtr& state, const std::string& account,
                                                               const std::string& folder, uint32_t uid);

// The answer: one compact JSON object with the keys account, folder, uid, subject, from_name,
// from_addr, reply_to, to, cc, date, html, text, attachments, answered, written straight into
// the answer text (the pictures in it can be tens of megabytes).
void write_message_view(AnswerText& out, const MessageView& view);
// `"key":[{"name":..,"addr":..},...]`
void write_address_list(AnswerText& out, const char* key, const std::vector<AddressEntry>& list);
// `"attachments":[{"index":..,"name":..,"mime":..,"size":..,"image":..|null,"dangerous":..},...]`
void write_attachment_infos(AnswerText& out, const std::vector<AttachmentInfo>& list);

}  // namespace vrel
