// The IPC bridge of a webview: the document-start script, the script messages from the pages and
// their replies, the navigation policy, events to the pages and the dispatch of page commands.
#include "desktop/app/app.h"
#include "desktop/app/app_impl.h"
#include "desktop/core/main_loop.h"
#include "desktop/log/log.h"

#include <fontconfig/fontconfig.h>
#include <pango/pango.h>
#include <sys/utsname.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

namespace desktop {
namespace {

constinit desktop::log::Target webview_logger{"desktop::webview"};

constinit desktop::log::Target logger{"desktop"};

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Invalid UTF-8 is replaced instead of throwing, so text from outside cannot break off the
// building of a script.
std::string to_js_literal(const ordered_json& value) {
  // ASCII-only JSON is valid JavaScript (no raw U+2028/U+2029).
  return value.dump(-1, ' ', true, json::error_handler_t::replace);
}

std::string machine() {
  struct utsname u {};
  if (uname(&u) == 0) return u.machine;
  return "unknown";
}

// The desktop's interface font (GTK's font setting) as the family the system draws it with:
// "Sans 10" is "DejaVu Sans" here. Empty when none answers.
std::string resolve_interface_font() {
  // Stays null when there are no settings, for instance without a display, and the lookup
  // continues with "Sans".
  gchar* setting = nullptr;
  if (GtkSettings* settings = gtk_settings_get_default()) {
    g_object_get(settings, "gtk-font-name", &setting, nullptr);
  }
  PangoFontDescription* wanted = pango_font_description_from_string(setting ? setting : "Sans");
  g_free(setting);
  // The name belongs to `wanted`, which is therefore freed only at the end.
  const char* name = pango_font_description_get_family(wanted);
  std::string family;
  if (FcPattern* pattern = FcPatternCreate()) {
    // The setting may name several families ("Cantarell, Sans"): the first one there wins.
    gchar** names = g_strsplit(name ? name : "Sans", ",", -1);
    for (gchar** n = names; *n; ++n) {
      g_strstrip(*n);
      // Names are added in order of preference and blank ones are skipped: "Cantarell, ,Sans" adds
      // Cantarell and then Sans.
      if (**n) FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(*n));
    }
    g_strfreev(names);
    // FcFontMatch expects a pattern that has been through the configuration's substitutions and
    // then the defaults; without them an alias such as "Sans" would not lead to the configured
    // family.
    FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
    FcDefaultSubstitute(pattern);
    FcResult result = FcResultNoMatch;
    if (FcPattern* match = FcFontMatch(nullptr, pattern, &result)) {
      FcChar8* found = nullptr;
      // `found` points into `match`, so it is copied before the match is destroyed.
      if (FcPatternGetString(match, FC_FAMILY, 0, &found) == FcResultMatch && found) {
        family = reinterpret_cast<const char*>(found);
      }
      FcPatternDestroy(match);
    }
    FcPatternDestroy(pattern);
  }
  pango_font_description_free(wanted);
  return family;
}

// A script that runs at the start of every top-level page of the program's own origin.
void add_start_script(WebKitUserContentManager* ucm, const std::string& script) {
  const std::string allow = std::string(kOrigin) + "/*";
  const gchar* allow_list[] = {allow.c_str(), nullptr};
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
  webkit_user_content_manager_add_script(ucm, user_script);
  // The content manager holds its own reference to the script.
  webkit_user_script_unref(user_script);
}

// Builds the page's side of the bridge: the platform object, the wrapped postMessage, the event
// function, violation reports and the handling of external links. The text is a fmt format string,
// so JavaScript braces are doubled and {0} is its one placeholder. The label enters through JSON,
// so quotes in it cannot end the literal.
std::string document_start_script(const std::string& label) {
  json platform = {{"os", "linux"}, {"arch", machine()}, {"label", label}};
  return fmt::format(R"JS((() => {{
  const platform = Object.freeze({0});
  Object.defineProperty(window, "__VELMO_PLATFORM__", {{ value: platform, enumerable: true }});
  // Answers arrive as JSON text, so their objects keep the member order they were written in
  // (an object handed over as a value loses it on the way between the processes).
  const handler = window.webkit.messageHandlers.velmo;
  const send = handler.postMessage.bind(handler);
  handler.postMessage = (message) =>
    send(message).then((r) => (typeof r === "string" ? JSON.parse(r) : r));
  const post = (cmd, args) => handler.postMessage({{ cmd, args }});
  if (typeof window.__velmo_event !== "function") {{
    window.__velmo_event = (name, payload) => {{
      window.dispatchEvent(new CustomEvent("velmo:event", {{ detail: {{ name, payload }} }}));
    }};
  }}
  document.addEventListener("securitypolicyviolation", (e) => {{
    post("__velmo_csp_violation", {{
      directive: e.violatedDirective, blocked: e.blockedURI, source: e.sourceFile,
      line: e.lineNumber, sample: e.sample,
    }}).catch(() => {{}});
  }});
  const schemes = ["http:", "https:", "mailto:", "tel:"];
  window.addEventListener("click", (e) => {{
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    const a = e.target && e.target.closest ? e.target.closest("a") : null;
    if (!a || !a.href) return;
    let url;
    try {{ url = new URL(a.href); }} catch (_) {{ return; }}
    if (!schemes.includes(url.protocol)) return;
    if (a.target !== "_blank" && !e.ctrlKey && !e.shiftKey) return;
    e.preventDefault();
    post("plugin:opener|open_url", {{ url: url.href }});
  }}, true);
}})();)JS",
                     to_js_literal(platform));
}

// Converts a message argument to JSON. Typed arrays and array buffers are not converted: the
// result is null and `bytes` is set, which tells them apart from a real null.
json jsc_to_json(JSCValue* value, bool& bytes) {
  bytes = false;
  if (!value || jsc_value_is_undefined(value) || jsc_value_is_null(value)) return nullptr;
  if (jsc_value_is_typed_array(value) || jsc_value_is_array_buffer(value)) {
    bytes = true;
    return nullptr;
  }
  char* text = jsc_value_to_json(value, 0);
  if (!text) return nullptr;
  // Parses without exceptions; text that cannot be parsed becomes null, like a missing argument.
  json out = json::parse(text, nullptr, false);
  g_free(text);
  return out.is_discarded() ? json(nullptr) : out;
}

// Receives one {cmd, args} message, wraps the reply in a Responder and passes both to dispatch.
// The answer may come during this call or much later from another thread.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                           WebKitScriptMessageReply* reply, gpointer user_data) {
  auto* window_impl = static_cast<Window::Impl*>(user_data);
  auto& app = window_impl->app->impl();
  JSCContext* ctx = jsc_value_get_context(message);
  // The context and the reply must survive until the answer, so each gets a reference here and
  // gives it up at the end of `deliver`. The sink therefore has to run exactly once: a second run
  // would release them twice, and no run would keep them forever.
  g_object_ref(ctx);
  webkit_script_message_reply_ref(reply);
  // Own pages parse the answer's text themselves (their document-start script does), which keeps
  // the member order; other pages get it as a value.
  const char* page = window_impl->view ? webkit_web_view_get_uri(window_impl->view) : nullptr;
  // Decided when the message arrives, from the page that sent it, and kept for the reply even if
  // the view has moved on by then.
  const bool as_text = page && is_own_origin(page);
  auto sink = [ctx, reply, as_text](bool ok, ordered_json value) {
    auto deliver = [ctx, reply, ok, as_text, value = std::move(value)] {
      // The envelope the page receives: {"ok": true, "data": ...} or {"ok": false, "error": ...}.
      // A rejection is thus a normal reply value, not a script exception.
      ordered_json msg = ok ? ordered_json{{"ok", true}, {"data", value}}
                            : ordered_json{{"ok", false}, {"error", value}};
      auto text = msg.dump(-1, ' ', false, json::error_handler_t::replace);
      JSCValue* v = as_text ? jsc_value_new_string(ctx, text.c_str())
                            : jsc_value_new_from_json(ctx, text.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(ctx);
    };
    // JavaScript values may be touched on the main thread only, so an answer from a worker is
    // posted there.
    if (on_main_thread()) {
      deliver();
    } else {
      post_to_main(std::move(deliver));
    }
  };
  InvokeRequest request;
  // A message that is not an object, or whose "cmd" is not a string, leaves the command empty and
  // is rejected below.
  if (jsc_value_is_object(message)) {
    JSCValue* cmd = jsc_value_object_get_property(message, "cmd");
    if (cmd && jsc_value_is_string(cmd)) {
      char* s = jsc_value_to_string(cmd);
      request.cmd = s;
      g_free(s);
    }
    if (cmd) g_object_unref(cmd);
    JSCValue* args = jsc_value_object_get_property(message, "args");
    request.args = jsc_to_json(args, request.bytes_payload);
    if (args) g_object_unref(args);
  }
  // Built before the request is moved into dispatch, since it takes the command name from it.
  auto responder = std::make_shared<Responder>(request.cmd, std::move(sink));
  if (request.cmd.empty()) {
    responder->reject("Invalid message: expected {cmd, args}");
    return TRUE;
  }
  // Null when the window is no longer registered; dispatch and the commands have to cope with
  // that.
  Window* window = detail::find_window(app, window_impl);
  const char* uri = window_impl->view ? webkit_web_view_get_uri(window_impl->view) : nullptr;
  request.uri = uri ? uri : "";
  request.window = window_impl->options.label;
  request.app = window_impl->app;
  app.dispatch(window, std::move(request), responder);
  // TRUE tells WebKit that the message is handled and that the reply will follow through `reply`,
  // now or later.
  return TRUE;
}

// Returning FALSE leaves the decision to WebKit, and TRUE says it has been made here.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer user_data) {
  auto* app = static_cast<App::Impl*>(user_data);
  // This has to come first: a response decision is another type, and the cast below holds for
  // navigation and new-window decisions.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
  WebKitURIRequest* req = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(req);
  std::string target = uri ? uri : "";
  // Tested before the origin, so even the program's own addresses open no new window. External
  // links marked for a new window go to the opener through the start script instead.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    logger().warn("Refused to open a new window for {}", target);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  // Under automation any address may be loaded in the window; otherwise just the own origin and
  // the blank page.
  if (is_own_origin(target) || target == "about:blank" || app->automation) return FALSE;
  logger().warn("Refused navigation to {}", target);
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

// Logs two moments, each once per window: the first frame after the page loaded and the first
// after it reported its content. They can fall in the same frame or in either order.
void on_after_paint(GdkFrameClock* clock, gpointer user_data) {
  auto* impl = static_cast<Window::Impl*>(user_data);
  const auto now = std::chrono::steady_clock::now().time_since_epoch();
  const double at = std::chrono::duration<double, std::milli>(now).count();
  if (impl->page_loaded && !impl->first_frame_logged) {
    impl->first_frame_logged = true;
    logger().debug("First frame of '{}' at {:.1f} ms (monotonic)", impl->options.label, at);
  }
  if (impl->content_shown && !impl->content_frame_logged) {
    impl->content_frame_logged = true;
    logger().debug("First content frame of '{}' at {:.1f} ms (monotonic)", impl->options.label, at);
  }
  // Once both are logged the handler removes itself, so later frames cost nothing.
  if (impl->first_frame_logged && impl->content_frame_logged) {
    g_signal_handler_disconnect(clock, impl->after_paint);
    impl->after_paint = 0;
  }
}

void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer user_data) {
  auto* impl = static_cast<Window::Impl*>(user_data);
  // A committed load replaces the document, and the old page's subscriptions go with it; the new
  // page has to call "listen" again.
  if (event == WEBKIT_LOAD_COMMITTED) impl->listeners.clear();
  // Only the first finished load counts, so later navigations do not restart the frame timing.
  if (event == WEBKIT_LOAD_FINISHED && !impl->page_loaded) {
    impl->page_loaded = true;
    detail::watch_first_frame(impl);
  }
}

}  // namespace

namespace detail {

std::string to_js(const nlohmann::ordered_json& value) {
  return to_js_literal(value);
}

// May be called repeatedly and at any stage: after the load, after the content report and once the
// window is realised. `after_paint` holds the handler id and doubles as the sign that one is
// connected.
void watch_first_frame(Window::Impl* impl) {
  if ((impl->first_frame_logged && impl->content_frame_logged) || impl->after_paint ||
      !impl->window)
    return;
  GdkFrameClock* clock = gtk_widget_get_frame_clock(impl->window);
  if (!clock) return;  // not realised yet: on_realize comes back here
  impl->after_paint = g_signal_connect(clock, "after-paint", G_CALLBACK(on_after_paint), impl);
}

// Creates the window's content manager. The name "velmo" must be the same in the registration, in
// the signal's detail and in the start script's messageHandlers.velmo, or messages do not arrive.
void attach_content_manager(Window::Impl& window) {
  auto* wi = &window;
  const auto& options = window.options;
  wi->ucm = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(wi->ucm, "velmo", nullptr);
  g_signal_connect(wi->ucm, "script-message-with-reply-received::velmo",
                   G_CALLBACK(on_script_message), wi);
  add_start_script(wi->ucm, document_start_script(options.label));
}

void add_interface_font(Window::Impl& window) {
  // Looked up once, after the first page's load has begun: by then the font system has read its
  // configuration, which the lookup would otherwise wait for on the way to that load.
  static const std::string family = resolve_interface_font();
  // When no font was found, window.__VELMO_FONT__ stays undefined in the page.
  if (family.empty() || !window.ucm) return;
  add_start_script(window.ucm, fmt::format("window.__VELMO_FONT__ = {};", to_js_literal(family)));
}

// The two handlers cast their user data to different types: the policy handler expects the
// App::Impl, the load handler the Window::Impl.
void connect_bridge(App::Impl& app, Window::Impl& window) {
  g_signal_connect(window.view, "decide-policy", G_CALLBACK(on_decide_policy), &app);
  g_signal_connect(window.view, "load-changed", G_CALLBACK(on_load_changed), &window);
}

}  // namespace detail

namespace {

// Only pages that declared interest get an event.
bool listens(Window& window, std::string_view event) {
  const auto& listeners = window.impl().listeners;
  // Without a web view there is nowhere to run the script, so this also protects the eval in both
  // deliver methods.
  return window.web_view() && std::any_of(listeners.begin(), listeners.end(),
                                          [&](const auto& entry) { return entry.second == event; });
}

}  // namespace

void App::Impl::deliver(Window& window, std::string_view event,
                        const nlohmann::ordered_json& payload) {
  if (!listens(window, event)) return;
  // The name and payload go in as JSON literals. The leading test turns the script into a no-op in
  // a document that lacks the event function.
  window.eval(fmt::format("window.__velmo_event && window.__velmo_event({}, {});",
                          detail::to_js(ordered_json(std::string(event))), detail::to_js(payload)));
}

// Sends a series in a single script, so the delays share one starting point. Each `after` counts
// from there and not from the previous event: 0, 100 and 250 fire at once, at 100 ms and at 250
// ms.
void App::Impl::deliver(Window& window, std::string_view event,
                        const std::vector<PacedEvent>& series) {
  if (series.empty() || !listens(window, event)) return;
  const std::string name = detail::to_js(ordered_json(std::string(event)));
  std::string script;
  for (const auto& e : series) {
    const std::string call = fmt::format("window.__velmo_event && window.__velmo_event({}, {})",
                                         name, detail::to_js(e.payload));
    // Events without a delay are called directly, in their order, before any timer of the same
    // script can fire.
    if (e.after.count() <= 0) {
      script += call + ";\n";
    } else {
      script += fmt::format("setTimeout(() => {}, {});\n", call, e.after.count());
    }
  }
  window.eval(script);
}

// Routes one page command. The origin check comes before everything else, then the bridge's own
// two commands, which need no permission, then the services' commands, and last the application's
// own.
void App::Impl::dispatch(Window* window, InvokeRequest request, const ResponderPtr& responder) {
  // An empty address, from a view without a page, fails this test too and is reported as
  // "unknown".
  if (!is_own_origin(request.uri)) {
    logger().warn("Refused command {} from a page outside the application ({})", request.cmd,
                  request.uri);
    responder->reject(fmt::format("Command {} not allowed from origin {}", request.cmd,
                                  request.uri.empty() ? "unknown" : request.uri));
    return;
  }
  if (request.cmd == "__velmo_content_shown") {
    // The page rendered its content: the next frame the window paints shows it.
    if (window && !window->impl().content_shown) {
      auto& impl = window->impl();
      // Set before the watch begins, because on_after_paint logs the content frame only when it
      // sees this flag.
      impl.content_shown = true;
      detail::watch_first_frame(&impl);
      // An idle window may paint nothing for a long time, so a redraw is requested to bring about
      // the frame being waited for.
      if (impl.window) gtk_widget_queue_draw(impl.window);
      // Runs once per window, on the first report, since repeated reports are skipped by the test
      // above.
      detail::start_pages_waiting_for(*this, window->label());
    }
    responder->resolve(nullptr);
    return;
  }
  if (request.cmd == "__velmo_csp_violation") {
    webview_logger().warn("Content-Security-Policy violation in window {}: {}", request.window,
                          request.args.dump(-1, ' ', false, json::error_handler_t::replace));
    responder->resolve(nullptr);
    return;
  }
  if (request.cmd.starts_with("plugin:")) {
    permissions::Origin origin{request.window, request.window, true};
    // Permission is checked before the lookup, so a page without the grant gets the refusal
    // whether or not the command exists.
    auto granted = permissions::check(context.permissions, request.cmd, origin);
    if (!granted) {
      responder->reject(granted.error());
      return;
    }
    auto it = service_commands.find(request.cmd);
    if (it == service_commands.end()) {
      responder->reject(not_available(request.cmd));
      return;
    }
    // A local object that ends with this block; a command that answers later has to copy the
    // responder out of it, as the dialog and file commands do.
    ServiceCall call{*request.app, window, request, responder};
    // Turns an exception into a rejection instead of letting it travel through WebKit's C
    // callback. It covers the handler itself, not tasks the handler has started elsewhere.
    try {
      it->second(call);
    } catch (const std::exception& e) {
      responder->reject(e.what());
    }
    return;
  }
  // `invoke` returns false for a command it does not know. With no `invoke` set, each remaining
  // command gets the same not-found answer.
  if (!invoke || !invoke(request, responder)) responder->reject(command_not_found(request.cmd));
}

}  // namespace desktop
