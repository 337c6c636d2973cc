// The page bridge: a message posted by window.__VREL__.invoke becomes a Request for the
// command dispatcher, and the answer goes back as the reply to that message.
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <ctime>

#include "shell/gtk_shell.h"
#include "shell/main_thread.h"
#include "shell/page_answers.h"
#include "shell/page_bridge.h"

namespace vrel {
namespace {

// The context WebKit made the latest message's value in, known only weakly. WebKit holds it
// while it hands us the message and lets go of it right after: with WebKitGTK 2.50 it was gone
// within a few milliseconds (of 230 answers counted, the 72 that found it all came within about
// 5 ms of a message; 115 of the others came as soon and found none). So an answer given while
// the message is handled (inline and sync commands, and the rejections below: run_on_main runs
// them at once on the main thread) goes as a value in that context, and an answer from the
// blocking pool nearly always goes as text after kContextlessReplyMark, which the page's
// interface reads as the reply itself.
// An answer that held its own message's context strongly (an earlier version) kept it past
// WebKit's use and released the last reference to it: that destroyed a JavaScript engine from
// here while WebKit's next one ran, and the teardown crashed in the engine's string tables.
// Taken from the weak reference, a context is held only while one answer is made, so the last
// reference is always WebKit's. Main thread only.
GWeakRef g_message_context;

void return_text(WebKitScriptMessageReply* reply, const char* text) {
  if (auto* ctx = static_cast<JSCContext*>(g_weak_ref_get(&g_message_context))) {
    JSCValue* v = jsc_value_new_string(ctx, text);
    webkit_script_message_reply_return_value(reply, v);
    g_object_unref(v);
    g_object_unref(ctx);
    return;
  }
  // WebKit holds no context now: the reply goes as text, which the page's interface reads after
  // the mark.
  std::string marked(kContextlessReplyMark);
  marked += text;
  webkit_script_message_reply_return_error_message(reply, marked.c_str());
}

void return_text(WebKitScriptMessageReply* reply, const std::string& text) { return_text(reply, text.c_str()); }

// An answer written in place; shared so the queued call stays copyable without copying it.
void return_text(WebKitScriptMessageReply* reply, const std::shared_ptr<AnswerText>& text) {
  return_text(reply, text->c_str());
}

// A long answer the page fetches from our scheme (kFetchedAnswerAbove).
struct FetchedAnswer {
  GtkShell* shell;
  std::shared_ptr<AnswerText> text;  // the reply's opening, then the JSON value
};

void return_text(WebKitScriptMessageReply* reply, const FetchedAnswer& answer) {
  std::string token;
  try {
    token = answer.shell->keep_answer(answer.text, kReplyOkStart.size());
  } catch (const std::exception&) {
    // No token to be had: the answer goes in the reply after all.
    *answer.text += kReplyEnd;
    return_text(reply, answer.text);
    return;
  }
  return_text(reply, fetch_reply_text(token, answer.text->size() - kReplyOkStart.size()));
}

// Start-up tracing: prints the time at which the page has drawn a frame after the answer it was
// just given (two animation frames later, so the frame holding the answer is done).
void trace_drawn(WebKitWebView* view) {
  static const char kTwoFrames[] = "await new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));";
  webkit_web_view_call_async_javascript_function(
      view, kTwoFrames, -1, nullptr, "vrel-trace", nullptr, nullptr,
      [](GObject* v, GAsyncResult* res, gpointer) {
        GError* err = nullptr;
        if (JSCValue* r = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(v), res, &err))
          g_object_unref(r);
        if (err) {
          std::fprintf(stderr, "vrel-trace: %s\n", err->message);
          g_error_free(err);
          return;
        }
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        std::fprintf(stderr, "vrel-trace first-answer-drawn %lld\n",
                     static_cast<long long>(ts.tv_sec) * 1000000000LL + static_cast<long long>(ts.tv_nsec));
        std::fflush(stderr);
      },
      nullptr);
}

// Answers one message exactly once, from any thread; the reply goes out on the main thread.
class PageResponder final : public Responder {
 public:
  PageResponder(GtkShell* shell, WebKitScriptMessageReply* reply)
      : shell_(shell), reply_(webkit_script_message_reply_ref(reply)) {}

  ~PageResponder() override {
    WebKitScriptMessageReply* reply = reply_;
    WebKitWebView* traced = traced_;
    run_on_main([reply, traced] {
      webkit_script_message_reply_unref(reply);
      if (traced) g_object_unref(traced);
    });
  }

  // Main thread, before the answer: time the drawing of this answer (start-up tracing).
  void trace_drawing(WebKitWebView* view) { traced_ = WEBKIT_WEB_VIEW(g_object_ref(view)); }

  void resolve(std::string json_text) noexcept override { answer(reply_text(true, json_text)); }
  void reject(std::string json_text) noexcept override { answer(reply_text(false, json_text)); }

  // A list is written straight after the reply's opening and goes out without another copy; a
  // long one is fetched by the page from our scheme, straight from this text.
  AnswerText start_answer() override { return AnswerText(kReplyOkStart); }
  void finish_answer(AnswerText text) noexcept override {
    try {
      if (text.size() > kReplyOkStart.size() + kFetchedAnswerAbove) {
        answer(FetchedAnswer{shell_, std::make_shared<AnswerText>(std::move(text))});
        return;
      }
      text += kReplyEnd;
      answer(std::make_shared<AnswerText>(std::move(text)));
    } catch (...) {
    }
  }

 private:
  template <class Text>
  void answer(Text text) noexcept {
    if (answered_.exchange(true)) return;
    WebKitScriptMessageReply* reply = webkit_script_message_reply_ref(reply_);
    WebKitWebView* traced = traced_ ? WEBKIT_WEB_VIEW(g_object_ref(traced_)) : nullptr;
    try {
      run_on_main([reply, traced, text = std::move(text)] {
        return_text(reply, text);
        webkit_script_message_reply_unref(reply);
        if (traced) {
          trace_drawn(traced);
          g_object_unref(traced);
        }
      });
    } catch (...) {
    }
  }

  GtkShell* shell_;
  WebKitScriptMessageReply* reply_;
  std::atomic<bool> answered_{false};
  WebKitWebView* traced_ = nullptr;
};

}  // namespace

gboolean on_page_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto* shell = static_cast<GtkShell*>(data);
  g_weak_ref_set(&g_message_context, jsc_value_get_context(value));
  std::shared_ptr<PageResponder> responder;
  try {
    // Only our own page may reach the core.
    const char* uri = shell->view() ? webkit_web_view_get_uri(shell->view()) : nullptr;
    if (!uri || !is_page_uri(uri)) {
      return_text(reply, reject_text_reply("Sidan får inte anropa programmet."));
      return TRUE;
    }
    if (!jsc_value_is_string(value)) {
      return_text(reply, reject_text_reply("Sidans fråga till programmet gick inte att läsa."));
      return TRUE;
    }
    char* raw = jsc_value_to_string(value);
    std::string text = raw ? raw : "";
    g_free(raw);

    Request req;
    std::string error;
    if (!parse_page_message(text, req, error)) {
      return_text(reply, reject_text_reply(error));
      return TRUE;
    }
    const bool traced = shell->note_first_command();
    responder = std::make_shared<PageResponder>(shell, reply);
    if (traced && shell->view()) responder->trace_drawing(shell->view());
    req.responder = responder;
    const std::string name = req.name;
    if (!dispatch_command(shell->managed(), std::move(req)))
      responder->reject(nlohmann::json(command_not_found_text(name)).dump(-1, ' ', true,
                                                                          nlohmann::json::error_handler_t::replace));
  } catch (const std::exception& e) {
    // Nothing may unwind into WebKit; the page gets a rejection instead of a lost promise.
    std::fprintf(stderr, "vrel: %s\n", e.what());
    const std::string answer = reject_text_reply(INTERNAL_ERROR_MESSAGE);
    if (responder)
      responder->reject(nlohmann::json(INTERNAL_ERROR_MESSAGE).dump(-1, ' ', true));  // no-op when answered
    else
      return_text(reply, answer);
  }
  return TRUE;
}

}  // namespace vrel
