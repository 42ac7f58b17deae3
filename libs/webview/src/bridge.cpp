// Page-to-native calls and native-to-page events of one window.
#include "internal.h"

#include "talvenor/log/log.h"

#include <sys/random.h>

#include <exception>

// Carries JSON calls from a page into native code and builds the script text that goes the other
// way. attach_bridge injects a shim filled with the window's origin, label and token; a message
// then reaches on_message, which wraps WebKit's reply object and hands it to dispatch. There the
// message's shape, token and page address are checked before the call goes to the framework
// commands or the app's handler. The token has to be set before attach_bridge runs, because it is
// written into the script text.
TLOG_TARGET("talvenor_webview");

namespace talvenor::webview::detail {
namespace {

// The search resumes behind the inserted text, so a replacement that contains the marker cannot
// loop: "A-A" with "A" to "AA" becomes "AA-A", goes on at 2, finds 3 and ends as "AA-AA".
void replace_all(std::string& text, std::string_view from, const std::string& to) {
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
    text.replace(pos, from.size(), to);
  }
}

// The answer goes back on the main thread; the reply and its script context
// are held until then.
Reply make_reply(WebKitScriptMessageReply* reply, JSCContext* context) {
  webkit_script_message_reply_ref(reply);
  g_object_ref(context);
  // Gives up both references taken above, so it may run just once per reply; a second run would
  // use released objects.
  auto send = [reply, context](const std::string& envelope) {
    JSCValue* value = jsc_value_new_string(context, envelope.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  };
  return Reply([send](std::string envelope) {
    if (on_main_thread()) {
      send(envelope);
    } else {
      post_to_main([send, envelope = std::move(envelope)] { send(envelope); });
    }
  });
}

void dispatch(Window::Impl& window, JSCValue* value, Reply reply) {
  if (!jsc_value_is_string(value)) {
    LOG_WARN("[WebView] {} penceresinden gecersiz cagri", window.label);
    reply.reject("invalid_call");
    return;
  }
  char* raw = jsc_value_to_string(value);
  // With exceptions off, bad JSON yields a discarded value, which fails is_object() below and is
  // rejected like any other malformed call.
  auto message = nlohmann::json::parse(raw ? raw : "", nullptr, false);
  g_free(raw);
  if (!message.is_object() || !message.contains("t") || !message["t"].is_string() || !message.contains("c") ||
      !message["c"].is_string() || (message.contains("a") && !message["a"].is_object())) {
    LOG_WARN("[WebView] {} penceresinden gecersiz cagri", window.label);
    reply.reject("invalid_call");
    return;
  }
  const std::string command = message["c"].get<std::string>();
  const char* uri_raw = webkit_web_view_get_uri(window.view);
  const std::string uri = uri_raw ? uri_raw : "";
  // Only the shim of this window's top frame knows the token; the page must
  // still be one of ours when the call arrives.
  if (message["t"].get<std::string>() != window.token || !is_app_uri(window.app->impl(), uri)) {
    LOG_WARN("[WebView] {} penceresinde uygulama disi bir kaynaktan '{}' cagrisi reddedildi", window.label, command);
    reply.reject("forbidden_origin");
    return;
  }
  nlohmann::json args = message.contains("a") ? message["a"] : nlohmann::json::object();

  Window& handle = *window.self;
  // Names with this prefix never reach on_command, so an app cannot handle or override them.
  if (command.starts_with("plugin:")) {
    run_framework_command(handle, command, args, std::move(reply));
    return;
  }
  auto& app = window.app->impl();
  CommandRequest request{window.label, uri, command, args.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
  bool handled = false;
  try {
    // Without a handler, or when it returns false, the call ends in the not-found rejection below.
    // A handler that returns false must therefore leave the reply unanswered.
    handled = app.on_command && app.on_command(request, reply);
  } catch (const std::exception& e) {
    LOG_ERROR("[WebView] '{}' komutu hata verdi: {}", command, e.what());
    reply.reject("internal_error");
    return;
  }
  if (!handled) reply.reject(not_found_text(command));
}

// TRUE tells WebKit that the reply is taken care of, even if the answer comes later.
gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer data) {
  auto& window = *static_cast<Window::Impl*>(data);
  Reply answer = make_reply(reply, jsc_value_get_context(value));
  if (window.destroyed) {
    answer.reject("window_closed");
    return TRUE;
  }
  dispatch(window, value, std::move(answer));
  return TRUE;
}

}  // namespace

// 16 random bytes become 32 hex digits, high half first: 0xAF gives "af". A short read advances
// `got`, and the loop asks for the rest.
std::string random_token() {
  unsigned char bytes[16];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string token;
  for (unsigned char b : bytes) {
    token += kHex[b >> 4];
    token += kHex[b & 15];
  }
  return token;
}

// Invalid UTF-8 is replaced rather than thrown on.
std::string json_for_script(const nlohmann::json& value) {
  // ASCII escapes leave no U+2028/U+2029 (or any other line break) in the text.
  return value.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

// Event "ready" with {"n":1} ends up as d.dispatch("ready",{"n":1}); a page without the shim
// ignores it.
std::string event_script(std::string_view event, const nlohmann::json& payload) {
  return "(function(){var d=window.__TALVENOR_INTERNALS__;if(d)d.dispatch(" +
         json_for_script(nlohmann::json(std::string(event))) + "," + json_for_script(payload) + ");})();";
}

// Each value goes in as a JSON literal with its own quotes, so label main becomes "main" and the
// markers must stand unquoted in the shim.
std::string shim_for(const App::Impl& app, const Window::Impl& window) {
  std::string source(kShimSource);
  replace_all(source, "__TV_ORIGIN__", json_for_script(app.origin));
  replace_all(source, "__TV_LABEL__", json_for_script(window.label));
  replace_all(source, "__TV_TOKEN__", json_for_script(window.token));
  replace_all(source, "__TV_HANDLER__", json_for_script(std::string(kMessageHandler)));
  return source;
}

void attach_bridge(Window::Impl& window) {
  static_assert(std::string_view(kMessageHandler) == "talvenor");
  // Connected before the handler is registered, so no message can arrive unheard. The signal keeps
  // a bare pointer to the window, which detach_bridge must disconnect before the window goes away.
  g_signal_connect(window.content, "script-message-with-reply-received::talvenor", G_CALLBACK(on_message), &window);
  webkit_user_content_manager_register_script_message_handler_with_reply(window.content, kMessageHandler, nullptr);
  const std::string source = shim_for(window.app->impl(), window);
  const std::string pattern = window.app->impl().origin + "/*";
  const gchar* allow[] = {pattern.c_str(), nullptr};
  WebKitUserScript* script = webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(window.content, script);
  webkit_user_script_unref(script);
}

void detach_bridge(Window::Impl& window) {
  if (!window.content) return;
  g_signal_handlers_disconnect_by_data(window.content, &window);
  webkit_user_content_manager_unregister_script_message_handler(window.content, kMessageHandler);
}

}  // namespace talvenor::webview::detail
