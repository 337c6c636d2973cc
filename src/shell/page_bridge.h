#pragma once
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "commands/request.h"

namespace vrel {

// Name of the script message handler the injected page interface posts to.
inline constexpr const char* kBridgeHandler = "vrel";

// The script injected at document start into the top frame: window.__VREL__ with invoke,
// listen and getVersion (answering `version` without a round trip).
std::string page_interface_script(const std::string& version);

// Event names the shell accepts: letters, digits, '-', '/', ':' and '_'.
bool valid_event_name(std::string_view name);

// The script that hands one event to the page's listeners, or nothing for a refused name.
// Both values are written as ASCII-only JSON, so no text from outside ever becomes script.
std::optional<std::string> event_script(std::string_view name, const nlohmann::ordered_json& payload);

// Reads one posted message ({"cmd", "args"} or {"cmd", "bytes"}) into a request without a
// responder. On failure `error` holds the plain text the page's promise is rejected with.
bool parse_page_message(std::string_view text, Request& out, std::string& error);

// The reply text the injected script unpacks: {"ok":true,"value":…} or {"ok":false,"error":…}.
std::string reply_text(bool ok, std::string_view json_text);
// A success reply written in place is kReplyOkStart, the JSON value, then kReplyEnd.
inline constexpr std::string_view kReplyOkStart = R"({"ok":true,"value":)";
inline constexpr std::string_view kReplyEnd = "}";
// A reply that rejects with a plain text (the shell's own errors).
std::string reject_text_reply(std::string_view text);

// True for an address inside the embedded page ("vrel://main/…").
bool is_page_uri(std::string_view uri);

// The asset key served for an address of our scheme ("/index.html"), or nothing when the
// address is not on the page's host.
std::optional<std::string> asset_key_for_uri(std::string_view uri);

}  // namespace vrel
