// The application's URI scheme and the rule that pages come only from it.
#include "channel_server.h"
#include "internal.h"

#include "talvenor/log/log.h"

#include <exception>

TLOG_TARGET("talvenor_webview");

namespace talvenor::webview::detail {
namespace {

void free_string(gpointer data) { delete static_cast<std::string*>(data); }

// Builds and sends the whole response for each status. The body moves to the heap because WebKit
// may read the stream after this function has returned.
void finish(WebKitURISchemeRequest* request, App::Impl& app, guint status, const char* reason, Asset asset) {
  auto* body = new std::string(std::move(asset.bytes));
  // The GBytes points into the string without copying it, and free_string deletes that string with
  // the last reference, so `body` must not be touched or freed here.
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(), free_string, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_status(response, status, reason);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!app.config.content_security_policy.empty()) {
    const std::string policy = channel_policy(app.config.content_security_policy);
    soup_message_headers_append(headers, "Content-Security-Policy", policy.c_str());
  }
  soup_message_headers_append(headers, "Content-Type", asset.mime_type.c_str());
  // WebKit answers fetch() of a custom scheme as a CORS response, even from
  // its own origin: without these the call fails or sees no headers.
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", app.origin.c_str());
  soup_message_headers_append(headers, "Access-Control-Expose-Headers", "*");
  // Appended, not replaced: an asset's header that shares a name with one above stands beside it.
  for (const auto& [name, value] : asset.headers) {
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_response_set_content_type(response, asset.mime_type.c_str());
  webkit_uri_scheme_request_finish_with_response(request, response);
  // These drop only our own references; the request, response and stream hold theirs for as long
  // as they need them.
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// Answers a request for the application's scheme in one of four ways: a denied error for a foreign
// origin, 500 if the asset callback throws, 404 without an asset, else 200 with its bytes.
void on_request(WebKitURISchemeRequest* request, gpointer data) {
  auto& app = *static_cast<App::Impl*>(data);
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  // The scheme alone is not enough, as WebKit sends every host under it here; the address must
  // also lie within the application's origin.
  if (!is_app_uri(app, uri ? uri : "")) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_PERMISSION_DENIED, "not an application address");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  const char* path = webkit_uri_scheme_request_get_path(request);
  std::optional<Asset> asset;
  try {
    // Without a configured callback `asset` stays empty and the page gets the same 404 as for an
    // unknown path.
    if (app.config.assets) asset = app.config.assets(path ? path : "/");
  } catch (const std::exception& e) {
    LOG_ERROR("[WebView] {} sunulamadi: {}", path ? path : "/", e.what());
    // The page gets a fixed text; the exception's own words go only to the log.
    finish(request, app, 500, "Internal Server Error", Asset{"internal error", "text/plain", {}});
    return;
  }
  if (!asset) {
    LOG_DEBUG("[WebView] bulunamadi: {}", path ? path : "/");
    finish(request, app, 404, "Not Found", Asset{"not found", "text/plain", {}});
    return;
  }
  finish(request, app, 200, "OK", std::move(*asset));
}

void open_outside(Window::Impl& window, const char* uri) {
  auto opened = window.app->open_external(uri);
  if (!opened) LOG_WARN("[WebView] dis adres acilmadi ({}): {}", opened.error(), uri);
}

// Returns TRUE on each path, which tells WebKit that the decision has been made here and keeps its
// default handler out.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
  auto& window = *static_cast<Window::Impl*>(data);
  // Must come first: the cast to a navigation decision below fits only the other two types.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
    // Anything a page cannot show (a download) is refused.
    auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
    if (!webkit_response_policy_decision_is_mime_type_supported(response)) webkit_policy_decision_ignore(decision);
    else webkit_policy_decision_use(decision);
    return TRUE;
  }
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  const std::string_view target = uri ? uri : "";
  // Only navigation within a window is let through. A new-window request falls to the ignore
  // below, even for one of the application's own addresses.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_app_uri(window.app->impl(), target)) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  // Pages never open windows or leave the application; a followed link or a
  // new-window request goes to the desktop instead, if its scheme allows.
  const bool followed = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ||
                        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED;
  // A clicked link to a foreign site opens on the desktop. A script that sets the page's location
  // to that site is only logged, and so is a new-window request for an application address.
  if (followed && !is_app_uri(window.app->impl(), target)) {
    open_outside(window, uri ? uri : "");
  } else {
    LOG_DEBUG("[WebView] {} penceresinde gezinme reddedildi: {}", window.label, target);
  }
  return TRUE;
}

// Turns WebKit's reason into the event's text and passes it on to the application; nothing is
// reloaded here.
void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
  auto& window = *static_cast<Window::Impl*>(data);
  WindowEvent event{WindowEventKind::WebProcessTerminated};
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      event.reason = "crashed";
      break;
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      event.reason = "memory_limit";
      break;
    default:
      event.reason = "requested";
      break;
  }
  LOG_WARN("[WebView] {} penceresinin sayfa sureci sonlandi ({})", window.label, event.reason);
  window.app->impl().window_event(*window.self, event);
}

}  // namespace

bool is_app_uri(const App::Impl& app, std::string_view uri) {
  const std::string& origin = app.origin;
  if (uri.size() < origin.size() || uri.substr(0, origin.size()) != origin) return false;
  if (uri.size() == origin.size()) return true;
  const char next = uri[origin.size()];
  return next == '/' || next == '?' || next == '#';
}

// Needs `app.context` to exist already. The raw `&app` is kept for on_request with no destroy
// function, so the App::Impl must outlive the requests of that context.
void register_app_scheme(App::Impl& app) {
  webkit_web_context_register_uri_scheme(app.context, app.config.scheme.c_str(), on_request, &app, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(app.context);
  // Marked secure so that pages get the features browsers keep for secure origins, local so that
  // ordinary web pages cannot link to it, and CORS-enabled so that fetch() may address it.
  webkit_security_manager_register_uri_scheme_as_secure(security, app.config.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_local(security, app.config.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, app.config.scheme.c_str());
}

// Both handlers keep the raw `&window`, so the Window::Impl must stay at its address as long as
// the view can emit these signals.
void attach_navigation_policy(Window::Impl& window) {
  g_signal_connect(window.view, "decide-policy", G_CALLBACK(on_decide_policy), &window);
  g_signal_connect(window.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &window);
}

}  // namespace talvenor::webview::detail
