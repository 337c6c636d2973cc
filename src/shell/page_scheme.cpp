// Serving the embedded page from vrel:// and keeping the web view on it.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <cstring>
#include <string>

#include "shell/gtk_shell.h"
#include "shell/page_bridge.h"

namespace vrel {

namespace {

void finish_not_found(WebKitURISchemeRequest* request) {
  GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "Filen finns inte i programmet.");
  webkit_uri_scheme_request_finish_error(request, err);
  g_error_free(err);
}

// Only the page itself gets an answer: a GET from our view while it shows the embedded page,
// from the page's origin when the request names one.
bool from_our_page(WebKitURISchemeRequest* request, GtkShell* shell) {
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  const char* page = view ? webkit_web_view_get_uri(view) : nullptr;
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  if (!view || view != shell->view() || !page || !is_page_uri(page) || !method || std::strcmp(method, "GET") != 0)
    return false;
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  return !origin || std::strcmp(origin, kPageOrigin) == 0;
}

// A long answer, streamed from the text the command wrote; the text goes when WebKit has read it.
void serve_answer(WebKitURISchemeRequest* request, GtkShell* shell, const std::string& token) {
  std::optional<PageAnswers::Entry> entry;
  if (from_our_page(request, shell)) entry = shell->take_answer(token);
  if (!entry) {
    finish_not_found(request);
    return;
  }
  auto* held = new std::shared_ptr<AnswerText>(std::move(entry->text));
  const std::string_view body = (*held)->view().substr(entry->skip);
  GBytes* bytes = g_bytes_new_with_free_func(body.data(), body.size(),
                                             [](gpointer p) { delete static_cast<std::shared_ptr<AnswerText>*>(p); },
                                             held);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, "application/json; charset=utf-8");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", "application/json; charset=utf-8");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

}  // namespace

void serve_page_asset(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<GtkShell*>(data);
  if (auto token = answer_token_for_uri(webkit_uri_scheme_request_get_uri(request))) {
    serve_answer(request, shell, *token);
    return;
  }
  auto key = asset_key_for_uri(webkit_uri_scheme_request_get_uri(request));
  std::optional<std::string> body = key ? shell->context().assets.assets.read(*key) : std::nullopt;
  if (!body) {
    finish_not_found(request);
    return;
  }
  const std::string type(asset_content_type(*key));
  const gsize size = body->size();
  auto* owned = new std::string(std::move(*body));
  GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  g_bytes_unref(bytes);

  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  g_object_unref(stream);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response, type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", type.c_str());
  soup_message_headers_append(headers, "Content-Security-Policy", shell->context().config.content_security_policy.c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
}

namespace {

// Documents may come from the embedded page only; empty frames (about:blank, srcdoc) carry
// nothing from outside.
bool allowed_document(const char* uri) {
  if (!uri) return false;
  std::string_view u(uri);
  return is_page_uri(u) || u == "about:blank" || u == "about:srcdoc";
}

}  // namespace

gboolean decide_page_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action =
          webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      WebKitURIRequest* req = webkit_navigation_action_get_request(action);
      if (allowed_document(webkit_uri_request_get_uri(req)))
        webkit_policy_decision_use(decision);
      else
        webkit_policy_decision_ignore(decision);  // links open nowhere; the page has open_url for that
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;  // responses: WebKit's own handling
  }
}

}  // namespace vrel
