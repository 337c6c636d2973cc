#include "shell/page_bridge.h"

#include <glib.h>

#include <memory>

#include "shell/app_context.h"
#include "shell/page_answers.h"

namespace vrel {
namespace {

std::string ascii_json(const nlohmann::ordered_json& v) {
  return v.dump(-1, ' ', true, nlohmann::ordered_json::error_handler_t::replace);
}

// The page interface. Kept in one piece so its hash can go into the policy's hash list.
constexpr const char* kScript = R"JS((function () {
  "use strict";
  if (window.top !== window || Object.prototype.hasOwnProperty.call(window, "__VREL__")) return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers ? handlers[@HANDLER@] : null;
  const post = handler ? handler.postMessage.bind(handler) : null;
  const parse = JSON.parse, stringify = JSON.stringify;
  // Taken before the page's own script runs, like the rest.
  const fetchAnswer = typeof window.fetch === "function" ? window.fetch.bind(window) : null;
  const decoder = typeof TextDecoder === "function" ? new TextDecoder() : null;
  const ANSWERS = @ANSWERS@;
  const CONTEXTLESS = @CONTEXTLESS@;
  const NAME = /^[A-Za-z0-9\-\/:_]+$/;
  const NO_ANSWER = "Programmet svarade inte. F\u00f6rs\u00f6k igen.";
  const listeners = new Map();
  let nextId = 1;

  function bytesOf(v) {
    if (v instanceof ArrayBuffer) return Array.from(new Uint8Array(v));
    if (ArrayBuffer.isView(v)) return Array.from(new Uint8Array(v.buffer, v.byteOffset, v.byteLength));
    return null;
  }

  function invoke(cmd, args) {
    return new Promise(function (resolve, reject) {
      if (!post) { reject("Sidans brygga till programmet saknas."); return; }
      let body;
      try {
        const bytes = bytesOf(args);
        body = bytes ? stringify({ cmd: String(cmd), bytes: bytes })
                     : stringify({ cmd: String(cmd), args: args === undefined ? {} : args });
      } catch (e) {
        reject("Fr\u00e5gan till programmet kunde inte skickas.");
        return;
      }
      function settle(text) {
        let r;
        try { r = parse(text); } catch (e) { reject(NO_ANSWER); return; }
        if (r && r.ok === true && typeof r.fetch === "string") fetched(r.fetch, r.length).then(resolve, reject);
        else if (r && r.ok === true) resolve(r.value);
        else reject(r ? r.error : NO_ANSWER);
      }
      post(body).then(settle, function (e) {
        // A reply the program gave without a script context comes as the error's text.
        const m = typeof e === "string" ? e : (e && typeof e.message === "string" ? e.message : "");
        if (m.slice(0, CONTEXTLESS.length) === CONTEXTLESS) settle(m.slice(CONTEXTLESS.length));
        else reject(NO_ANSWER);
      });
    });
  }

  // A long answer waits in the program under a one-time token; it is fetched and parsed here,
  // in the page's process, without a string of it ever being made in the program. Its pieces
  // go straight into one buffer of the announced length: letting the response gather them
  // costs several times as long for a big answer.
  function fetched(token, length) {
    if (!fetchAnswer || !decoder || !(length >= 0)) return Promise.reject(NO_ANSWER);
    return fetchAnswer(ANSWERS + token, { cache: "no-store" }).then(function (res) {
      if (!res.ok || !res.body) throw new Error(String(res.status));
      const all = new Uint8Array(length);
      const reader = res.body.getReader();
      let at = 0;
      function next() {
        return reader.read().then(function (piece) {
          if (piece.done) {
            if (at !== length) throw new Error("short answer");
            return parse(decoder.decode(all));
          }
          if (at + piece.value.length > length) throw new Error("long answer");
          all.set(piece.value, at);
          at += piece.value.length;
          return next();
        });
      }
      return next();
    }).catch(function () { throw NO_ANSWER; });
  }

  function listen(event, callback) {
    if (typeof event !== "string" || !NAME.test(event)) return Promise.reject("Ok\u00e4nt namn p\u00e5 en h\u00e4ndelse: " + String(event));
    if (typeof callback !== "function") return Promise.reject("Lyssnaren \u00e4r ingen funktion.");
    const id = nextId++;
    let set = listeners.get(event);
    if (!set) { set = new Map(); listeners.set(event, set); }
    set.set(id, callback);
    return Promise.resolve(function unlisten() {
      const s = listeners.get(event);
      if (!s) return;
      s.delete(id);
      if (s.size === 0) listeners.delete(event);
    });
  }

  function emit(event, payload) {
    const set = listeners.get(event);
    if (!set) return;
    for (const [id, callback] of Array.from(set)) {
      // One failing listener must not keep the event from the others.
      try { callback({ event: event, id: id, payload: payload }); }
      catch (e) { setTimeout(function () { throw e; }, 0); }
    }
  }

  const api = {
    invoke: invoke,
    listen: listen,
    getVersion: function () { return Promise.resolve(@VERSION@); },
  };
  Object.defineProperty(api, "__emit", { value: emit });
  Object.defineProperty(window, "__VREL__", { value: Object.freeze(api), enumerable: true });
})();
)JS";

void replace_all(std::string& s, std::string_view what, const std::string& with) {
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size()))
    s.replace(at, what.size(), with);
}

}  // namespace

std::string page_interface_script(const std::string& version) {
  std::string s = kScript;
  replace_all(s, "@HANDLER@", ascii_json(kBridgeHandler));
  replace_all(s, "@VERSION@", ascii_json(version));
  replace_all(s, "@ANSWERS@", ascii_json(std::string(kPageOrigin) + std::string(kAnswerPath)));
  replace_all(s, "@CONTEXTLESS@", ascii_json(std::string(kContextlessReplyMark)));
  return s;
}

bool valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
              c == ':' || c == '_';
    if (!ok) return false;
  }
  return true;
}

std::optional<std::string> event_script(std::string_view name, const nlohmann::ordered_json& payload) {
  if (!valid_event_name(name)) return std::nullopt;
  try {
    return "window.__VREL__ && window.__VREL__.__emit(" + ascii_json(std::string(name)) + ", " + ascii_json(payload) +
           ");";
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool parse_page_message(std::string_view text, Request& out, std::string& error) {
  nlohmann::json msg = nlohmann::json::parse(text, nullptr, false);
  if (msg.is_discarded() || !msg.is_object()) {
    error = "Sidans fråga till programmet gick inte att läsa.";
    return false;
  }
  auto cmd = msg.find("cmd");
  if (cmd == msg.end() || !cmd->is_string()) {
    error = "Sidans fråga till programmet saknar kommandonamn.";
    return false;
  }
  out.name = cmd->get<std::string>();
  out.args = nlohmann::json::object();
  out.bytes_payload = false;
  if (auto bytes = msg.find("bytes"); bytes != msg.end()) {
    out.bytes_payload = true;
  } else if (auto args = msg.find("args"); args != msg.end()) {
    // Commands take a record of named arguments; anything else is a raw payload.
    if (args->is_object())
      out.args = std::move(*args);
    else
      out.bytes_payload = true;
  }
  return true;
}

std::string reply_text(bool ok, std::string_view json_text) {
  std::string out(ok ? kReplyOkStart : std::string_view(R"({"ok":false,"error":)"));
  out += json_text.empty() ? std::string_view("null") : json_text;
  out += kReplyEnd;
  return out;
}

std::string reject_text_reply(std::string_view text) {
  return reply_text(false, ascii_json(std::string(text)));
}

bool is_page_uri(std::string_view uri) {
  constexpr std::string_view prefix = "vrel://main/";
  return uri.substr(0, prefix.size()) == prefix;
}

std::optional<std::string> asset_key_for_uri(std::string_view uri) {
  std::unique_ptr<GUri, decltype(&g_uri_unref)> u(g_uri_parse(std::string(uri).c_str(), G_URI_FLAGS_NONE, nullptr),
                                                  g_uri_unref);
  if (!u) return std::nullopt;
  const char* scheme = g_uri_get_scheme(u.get());
  const char* host = g_uri_get_host(u.get());
  if (!scheme || g_ascii_strcasecmp(scheme, kPageScheme) != 0 || !host || g_ascii_strcasecmp(host, "main") != 0)
    return std::nullopt;
  if (g_uri_get_userinfo(u.get()) || g_uri_get_port(u.get()) != -1) return std::nullopt;
  std::string path = g_uri_get_path(u.get());
  if (path.empty() || path[0] != '/') return std::nullopt;
  return path;
}

}  // namespace vrel
