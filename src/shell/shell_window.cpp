/*
 * Builds each shell window with its web view and carries traffic both ways between the page and
 * the shell. Pages load only from the asset scheme, whose handler serves the embedded files with a
 * security policy. A document-start script defines the window label, the cloud base and the
 * bridge, and a user stylesheet trims font stacks to the faces this machine has. Page calls arrive
 * as script messages, are checked for our origin, parsed and passed to Shell::handle_message with
 * a reply that answers once on the main thread. Events go the other way through a per-window
 * queue, filtered by subscription and flushed one batch at a time on a frame timer.
 */
#include <fontconfig/fontconfig.h>
#include <libsoup/soup.h>

#include <array>
#include <cstdio>

#include "base/json.hpp"
#include "cloud/endpoints.hpp"
#include "shell/app_config.hpp"
#include "shell/assets.hpp"
#include "shell/font_stacks.hpp"
#include "shell/shell_internal.hpp"

namespace korvanel::shell {

namespace {

// Answers a request of our scheme from the embedded assets, every answer
// with the content security policy.
void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  const std::string prefix = asset_origin() + "/";
  std::string path = webkit_uri_scheme_request_get_path(request);
  // The root path maps to the index page.
  if (path.empty() || path == "/") path = "/index.html";
  std::optional<Asset> asset;
  // A path is looked up only when the full URI begins with our origin plus a slash; any other
  // request, such as another host under the same scheme, falls through to the 404 answer.
  if (uri && std::string_view(uri).starts_with(prefix)) asset = find_asset(path);

  static constexpr std::string_view kNotFound = "Not found";
  // A missing asset gets a fixed static body, so the stream below always points at storage that
  // lives for the whole run.
  const std::string_view body = asset ? asset->bytes : kNotFound;
  // The bytes live in the executable for the whole run: no copy, no free.
  GInputStream* stream = g_memory_input_stream_new_from_data(body.data(), static_cast<gssize>(body.size()), nullptr);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  if (asset) {
    webkit_uri_scheme_response_set_status(response, 200, nullptr);
    webkit_uri_scheme_response_set_content_type(response, std::string(asset->mime_type).c_str());
  } else {
    webkit_uri_scheme_response_set_status(response, 404, "Not Found");
    webkit_uri_scheme_response_set_content_type(response, "text/plain; charset=utf-8");
  }
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The 200 and the 404 answers both carry the policy, nosniff and no-cache headers.
  soup_message_headers_append(headers, "Content-Security-Policy", content_security_policy().c_str());
  soup_message_headers_append(headers, "Content-Type",
                              asset ? std::string(asset->mime_type).c_str() : "text/plain; charset=utf-8");
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Cache-Control", "no-cache");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes ownership
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Builds the window's document-start script: an origin guard around two read-only globals and the
// bridge code. A missing bridge resource leaves just the globals.
std::string page_script_for(std::string_view label) {
  const auto bridge = find_shell_resource("page_bridge.js");
  std::string script;
  // Data goes in as JSON literals, never as raw text.
  script += "if (location.origin === " + json::dump_compact(json::Json(asset_origin())) + ") {\n";
  // defineProperty with only a value makes the global non-writable and non-configurable, so page
  // code cannot replace the label.
  script += "Object.defineProperty(window, '__KORVANEL_WINDOW_LABEL__', { value: " +
            json::dump_compact(json::Json(std::string(label))) + " });\n";
  script += "Object.defineProperty(window, '__KORVANEL_CLOUD_WEB_BASE__', { value: " +
            json::dump_compact(json::Json(cloud::cloud_endpoints().web_base)) + " });\n";
  script += bridge ? std::string(*bridge) : std::string();
  script += "\n}\n";
  return script;
}

// Whether fontconfig has a face of the family `name`, as the web engine would
// find it by name.
bool font_family_installed(std::string_view name) {
  const std::string family(name);
  // Lists fonts matching the bare family name without configuration substitution, so an alias that
  // fontconfig maps to some other family does not count as installed.
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, nullptr);
  FcFontSet* found = FcFontList(nullptr, pattern, objects);
  const bool installed = found && found->nfont > 0;
  if (found) FcFontSetDestroy(found);
  FcObjectSetDestroy(objects);
  FcPatternDestroy(pattern);
  return installed;
}

// The file (and face within it) fontconfig picks for the generic family
// `name` at the regular weight; "" when it picks none.
std::string generic_family_face(std::string_view name) {
  const std::string family(name);
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_FAMILY, reinterpret_cast<const FcChar8*>(family.c_str()));
  // Unlike the listing above, substitution runs here, so a generic name such as monospace resolves
  // through the configuration to a concrete file.
  FcConfigSubstitute(nullptr, pattern, FcMatchPattern);
  FcDefaultSubstitute(pattern);
  FcResult result = FcResultNoMatch;
  FcPattern* match = FcFontMatch(nullptr, pattern, &result);
  std::string face;
  FcChar8* file = nullptr;
  int index = 0;
  if (match && FcPatternGetString(match, FC_FILE, 0, &file) == FcResultMatch && file) {
    // When the pattern has no index, `index` stays 0.
    FcPatternGetInteger(match, FC_INDEX, 0, &index);
    // A file /usr/share/fonts/x.ttc at index 2 gives "/usr/share/fonts/x.ttc#2"; the index tells
    // apart the faces of one collection file.
    face = reinterpret_cast<const char*>(file) + std::string("#") + std::to_string(index);
  }
  if (match) FcPatternDestroy(match);
  FcPatternDestroy(pattern);
  return face;
}

// The stylesheet's font stacks without the faces this machine lacks (see
// font_stacks.hpp), made once: the fonts do not change while we run.
const std::string& font_stack_style() {
  static constexpr std::array<std::string_view, 2> kStacks = {"--font", "--mono"};
  // Built on first use by a function-local static. A missing stylesheet yields "", and then the
  // constructor adds no user stylesheet.
  static const std::string kStyle = [] {
    const auto css = find_asset("/styles.css");
    const FontLookup fonts{.installed = font_family_installed, .generic_face = generic_family_face};
    return css ? font_stack_overrides(css->bytes, kStacks, fonts) : std::string();
  }();
  return kStyle;
}

// Heap box around a weak pointer, passed as GLib user data; each signal or timer that receives one
// also gets a destroy function that deletes it.
template <class T>
struct Weak {
  std::weak_ptr<T> ptr;
};

// Calls `method` only while the object still exists. It always returns G_SOURCE_REMOVE, so a timer
// using it fires once.
template <class T>
gboolean call_weak(gpointer data, void (T::*method)()) {
  auto* weak = static_cast<Weak<T>*>(data);
  if (auto self = weak->ptr.lock()) (self.get()->*method)();
  return G_SOURCE_REMOVE;
}

// A value 3 gives {"ok":true,"value":3}; an error "x" gives {"ok":false,"error":"x"}.
std::string reply_text(Result<json::Json> result) {
  json::Json answer = json::Json::object();
  if (result) {
    answer["ok"] = true;
    answer["value"] = std::move(*result);
  } else {
    answer["ok"] = false;
    answer["error"] = result.error();
  }
  return json::dump_compact(answer);
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context) {
  const std::string scheme(kAssetScheme);
  webkit_web_context_register_uri_scheme(context, scheme.c_str(), serve_asset, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Registered as secure and CORS-enabled, so WebKit treats pages on the scheme as a secure
  // context that can take part in CORS.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
}

ShellWindow::ShellWindow(Shell& shell, WebKitWebContext* context, WindowOptions options)
    : shell_(shell), options_(std::move(options)) {
  // Owned by this window and released in the destructor.
  content_ = webkit_user_content_manager_new();
  // Injected into the top frame at document start, so the globals exist before any script of the
  // page runs.
  WebKitUserScript* script =
      webkit_user_script_new(page_script_for(options_.label).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content_, script);
  webkit_user_script_unref(script);
  if (const auto& fonts = font_stack_style(); !fonts.empty()) {
    // The stylesheet applies only to URLs of our origin; WebKit expects the allow list as a
    // null-terminated array.
    const std::string ours = asset_origin() + "/*";
    const char* const allowed[] = {ours.c_str(), nullptr};
    WebKitUserStyleSheet* sheet = webkit_user_style_sheet_new(
        fonts.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_STYLE_LEVEL_AUTHOR, allowed, nullptr);
    webkit_user_content_manager_add_style_sheet(content_, sheet);
    webkit_user_style_sheet_unref(sheet);
  }
  // Registers the replying handler named "korvanel"; the matching detailed signal is connected in
  // start().
  webkit_user_content_manager_register_script_message_handler_with_reply(content_, "korvanel", nullptr);

  view_ = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content_, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(view_);
  webkit_settings_set_javascript_can_access_clipboard(settings, TRUE);
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  // The remote-desktop viewer receives the remote screen over WebRTC where
  // this WebKit build has it; without it the viewer stays on the preview.
  if (std::string_view(options_.label).starts_with(kRemoteDesktopLabelPrefix)) {
    g_object_set(settings, "enable-webrtc", TRUE, nullptr);
  }

  window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  gtk_window_set_title(window_, options_.title.c_str());
  gtk_window_set_default_size(window_, options_.width, options_.height);
  // Minimum-size hints are set only when both minimums are positive; a single minimum on its own
  // is ignored.
  if (options_.min_width > 0 && options_.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = options_.min_width;
    hints.min_height = options_.min_height;
    gtk_window_set_geometry_hints(window_, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  gtk_window_set_decorated(window_, options_.decorated ? TRUE : FALSE);
  if (options_.centered) gtk_window_set_position(window_, GTK_WIN_POS_CENTER);
  gtk_window_set_resizable(window_, options_.resizable ? TRUE : FALSE);
  gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
  gtk_widget_show(GTK_WIDGET(view_));
}

ShellWindow::~ShellWindow() {
  if (content_) g_object_unref(content_);
}

void ShellWindow::start(GdkPixbuf* icon) {
  if (icon) gtk_window_set_icon(window_, icon);
  // Each connection gets its own Weak box, which `drop` frees when the handler is disconnected or
  // the object is finalised.
  auto weak = [this] { return new Weak<ShellWindow>{weak_from_this()}; };
  auto drop = +[](gpointer data, GClosure*) { delete static_cast<Weak<ShellWindow>*>(data); };

  g_signal_connect_data(content_, "script-message-with-reply-received::korvanel", G_CALLBACK(&ShellWindow::on_message),
                        weak(), drop, GConnectFlags(0));

  g_signal_connect_data(
      window_, "delete-event", to_callback([](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
        auto self = static_cast<Weak<ShellWindow>*>(data)->ptr.lock();
        if (!self) return FALSE;
        // TRUE stops GTK's default handling, so the window is not destroyed because the shell took
        // the request (the main window hides). FALSE lets it close.
        return self->shell_.handle_close_request(*self) ? TRUE : FALSE;
      }),
      weak(), drop, GConnectFlags(0));

  g_signal_connect_data(
      window_, "destroy", to_callback([](GtkWidget*, gpointer data) {
        auto self = static_cast<Weak<ShellWindow>*>(data)->ptr.lock();
        if (!self) return;
        // The widget pointers are cleared before the shell hears of it, so alive() is already
        // false inside handle_window_destroyed.
        self->forget_widgets();
        self->shell_.handle_window_destroyed(*self);
      }),
      weak(), drop, GConnectFlags(0));

  g_signal_connect_data(
      view_, "button-press-event", to_callback([](GtkWidget*, GdkEventButton* event, gpointer data) -> gboolean {
        if (auto self = static_cast<Weak<ShellWindow>*>(data)->ptr.lock()) {
          // Kept so begin_move_drag can start a drag with the real button, position and time.
          // Returning FALSE still lets the page see the click.
          self->last_press_ = Press{event->button, static_cast<gint>(event->x_root), static_cast<gint>(event->y_root),
                                    event->time};
        }
        return FALSE;
      }),
      weak(), drop, GConnectFlags(0));

  // Only our own pages load in the view; any other address goes to the
  // system's browser (when it is a link we may open at all).
  g_signal_connect_data(
      view_, "decide-policy",
      to_callback([](WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                     gpointer data) -> gboolean {
        // Responses and other decision types keep WebKit's default handling.
        if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
          return FALSE;
        }
        auto* navigation = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
        WebKitURIRequest* request = webkit_navigation_action_get_request(action);
        const char* uri = webkit_uri_request_get_uri(request);
        const std::string target = uri ? uri : "";
        // Comparing against the origin plus a slash keeps a look-alike host, whose text merely
        // starts with our origin, from counting as ours.
        const bool ours = target.starts_with(asset_origin() + "/");
        // Even our own URLs are refused as new windows; only in-place navigation loads, and a
        // refused new window of ours is not opened outside either.
        if (ours && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
          webkit_policy_decision_use(decision);
          return TRUE;
        }
        webkit_policy_decision_ignore(decision);
        auto self = static_cast<Weak<ShellWindow>*>(data)->ptr.lock();
        // about:blank is dropped silently, and every other foreign address goes to open_outside.
        if (self && !ours && target != "about:blank") self->shell_.open_outside(target);
        return TRUE;
      }),
      weak(), drop, GConnectFlags(0));

  g_signal_connect_data(
      view_, "load-changed", to_callback([](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        // Only the commit matters: from then on the view shows the new document.
        if (event != WEBKIT_LOAD_COMMITTED) return;
        if (auto self = static_cast<Weak<ShellWindow>*>(data)->ptr.lock()) self->page_committed();
      }),
      weak(), drop, GConnectFlags(0));

  // alert() and confirm() as the desktop's own message dialogs.
  g_signal_connect_data(
      view_, "script-dialog", to_callback([](WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) -> gboolean {
        const auto type = webkit_script_dialog_get_dialog_type(dialog);
        const bool confirm = type == WEBKIT_SCRIPT_DIALOG_CONFIRM || type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM;
        // Prompts and any other dialog type are left to WebKit's default handling.
        if (type != WEBKIT_SCRIPT_DIALOG_ALERT && !confirm) return FALSE;
        auto self = static_cast<Weak<ShellWindow>*>(data)->ptr.lock();
        // A window already freed still gets the dialog, just without a parent.
        GtkWindow* parent = self ? self->window_ : nullptr;
        GtkWidget* box = gtk_message_dialog_new(parent, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                                                confirm ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
                                                confirm ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
                                                webkit_script_dialog_get_message(dialog));
        gtk_window_set_title(GTK_WINDOW(box), std::string(kProductName).c_str());
        // Returning TRUE means this handler closes the dialog later, so it is kept alive until the
        // GTK box answers; the response handler drops that reference.
        webkit_script_dialog_ref(dialog);
        g_signal_connect(box, "response", ::korvanel::shell::to_callback([](GtkDialog* box, gint response, gpointer data) {
                           auto* dialog = static_cast<WebKitScriptDialog*>(data);
                           const auto type = webkit_script_dialog_get_dialog_type(dialog);
                           if (type != WEBKIT_SCRIPT_DIALOG_ALERT) {
                             // OK confirms; Cancel, or closing the box in any other way, leaves
                             // the dialog unconfirmed.
                             webkit_script_dialog_confirm_set_confirmed(dialog, response == GTK_RESPONSE_OK);
                           }
                           webkit_script_dialog_close(dialog);
                           webkit_script_dialog_unref(dialog);
                           gtk_widget_destroy(GTK_WIDGET(box));
                         }),
                         dialog);
        gtk_widget_show(box);
        return TRUE;
      }),
      weak(), drop, GConnectFlags(0));

  webkit_web_view_load_uri(view_, options_.url.c_str());
}

void ShellWindow::forget_widgets() {
  window_ = nullptr;
  view_ = nullptr;
  // Dropping the subscriptions makes emit() discard events for a page that no longer exists.
  std::lock_guard lock(listen_mutex_);
  listened_.clear();
}

bool ShellWindow::from_our_page() const {
  if (!view_) return false;
  const char* uri = webkit_web_view_get_uri(view_);
  return uri && std::string_view(uri).starts_with(asset_origin() + "/");
}

void ShellWindow::page_committed() {
  {
    // A new document starts with no subscriptions until it subscribes again.
    std::lock_guard lock(listen_mutex_);
    listened_.clear();
  }
  // Events meant for the old page have nobody left to receive them.
  while (!queue_.take_batch().empty()) {
  }
}

bool ShellWindow::listens(std::string_view event) {
  std::lock_guard lock(listen_mutex_);
  return listened_.find(event) != listened_.end();
}

void ShellWindow::set_listening(const std::string& event, bool on) {
  std::lock_guard lock(listen_mutex_);
  if (on) listened_.insert(event);
  else listened_.erase(event);
}

void ShellWindow::emit(std::string_view event, std::string_view payload_json) {
  // Events the page has not subscribed to are discarded before queueing, on whatever thread emits
  // them.
  if (!listens(event)) return;
  queue_.push(event, payload_json);
  schedule_flush();
}

void ShellWindow::schedule_flush() {
  // Only the first caller since the last flush arms the timer; later emits ride on it, so a burst
  // becomes one batch about 16 ms later.
  if (flush_scheduled_.exchange(true)) return;
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, kFrameIntervalMs, +[](gpointer data) -> gboolean { return call_weak(data, &ShellWindow::flush); },
      new Weak<ShellWindow>{weak_from_this()}, +[](gpointer data) { delete static_cast<Weak<ShellWindow>*>(data); });
}

void ShellWindow::flush() {
  // Cleared first, so an emit that arrives during this flush can arm the next timer.
  flush_scheduled_.store(false);
  // While one batch is still being delivered, events stay queued; batch_delivered re-arms the
  // timer once that call finishes.
  if (!view_ || call_in_flight_) return;
  std::string batch = queue_.take_batch();
  if (batch.empty()) return;
  // GVariant strings must be valid UTF-8, so invalid bytes are replaced before the argument is
  // built.
  if (!g_utf8_validate(batch.data(), static_cast<gssize>(batch.size()), nullptr)) {
    gchar* valid = g_utf8_make_valid(batch.data(), static_cast<gssize>(batch.size()));
    batch = valid;
    g_free(valid);
  }
  call_in_flight_ = true;
  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&builder, "{sv}", "batch", g_variant_new_string(batch.c_str()));
  // The batch is an argument of the call, never part of the script's text.
  static constexpr const char* kDeliver =
      "const shell = window.__KORVANEL_SHELL__; if (shell) shell.__deliver(batch); return true;";
  // This call has no destroy notify, so the callback deletes its own Weak box after using it.
  webkit_web_view_call_async_javascript_function(
      view_, kDeliver, -1, g_variant_builder_end(&builder), nullptr, nullptr, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer data) {
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
        if (value) g_object_unref(value);
        // Failures are ignored, and call_in_flight_ is cleared either way, so one failed delivery
        // does not block later batches.
        if (error) g_error_free(error);
        auto* weak = static_cast<Weak<ShellWindow>*>(data);
        if (auto self = weak->ptr.lock()) self->batch_delivered();
        delete weak;
      },
      new Weak<ShellWindow>{weak_from_this()});
}

void ShellWindow::batch_delivered() {
  call_in_flight_ = false;
  // Events that arrived during the call go out on the next frame.
  if (!queue_.empty()) schedule_flush();
}

void ShellWindow::show_and_focus() {
  if (!window_) return;
  gtk_widget_show(GTK_WIDGET(window_));
  // Deiconifying before presenting brings back a minimised window as well as raising a hidden one.
  gtk_window_deiconify(window_);
  gtk_window_present(window_);
}

void ShellWindow::begin_move_drag() {
  // Without a recorded press there is nothing to drag from, and the request does nothing.
  if (!window_ || !last_press_) return;
  gtk_window_begin_move_drag(window_, static_cast<gint>(last_press_->button), last_press_->x_root,
                             last_press_->y_root, last_press_->time);
}

gboolean ShellWindow::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                 gpointer data) {
  auto self = static_cast<Weak<ShellWindow>*>(data)->ptr.lock();
  JSCContext* js = jsc_value_get_context(value);
  // The context and the reply are referenced here so they outlive this handler; the Pending
  // deleter releases both.
  g_object_ref(js);
  webkit_script_message_reply_ref(reply);
  // The page is answered on the main thread, exactly once.
  struct Pending {
    WebKitScriptMessageReply* reply;
    JSCContext* js;
    std::atomic<bool> used{false};
  };
  // A call that nobody answered is refused rather than left hanging; the
  // last reference may go on any thread, the WebKit calls stay on the main one.
  auto pending = std::shared_ptr<Pending>(new Pending{reply, js}, [](Pending* p) {
    post_to_main([p] {
      if (!p->used.exchange(true)) {
        JSCValue* text = jsc_value_new_string(p->js, reply_text(fail("The shell dropped the call")).c_str());
        webkit_script_message_reply_return_value(p->reply, text);
        g_object_unref(text);
      }
      webkit_script_message_reply_unref(p->reply);
      g_object_unref(p->js);
      delete p;
    });
  });
  // Callable from any thread: the text is built on the calling thread and only the WebKit calls
  // move to the main thread. The `used` flag makes every call after the first a no-op.
  MessageReply answer = [pending](Result<json::Json> result) mutable {
    std::string text = reply_text(std::move(result));
    post_to_main([pending, text = std::move(text)] {
      if (pending->used.exchange(true)) return;
      JSCValue* value = jsc_value_new_string(pending->js, text.c_str());
      webkit_script_message_reply_return_value(pending->reply, value);
      g_object_unref(value);
    });
  };

  // A message from a window already freed, or from a page off our origin, is refused through the
  // reply, so the page's call still settles.
  if (!self || !self->from_our_page()) {
    answer(fail("Refused: the message does not come from a page of this application"));
    // TRUE tells WebKit the reply is given through `reply`, here already queued on the main
    // thread.
    return TRUE;
  }
  // Only a string holding a JSON object passes: a number, or the strings "[]" and "x", all get the
  // malformed error.
  if (!jsc_value_is_string(value)) {
    answer(fail("Malformed shell message"));
    return TRUE;
  }
  gchar* raw = jsc_value_to_string(value);
  // A null conversion parses as "", which fails and takes the malformed path.
  auto message = json::parse_json(raw ? raw : "");
  g_free(raw);
  if (!message || !message->is_object()) {
    answer(fail("Malformed shell message"));
    return TRUE;
  }
  self->shell_.handle_message(*self, std::move(*message), std::move(answer));
  return TRUE;
}

}  // namespace korvanel::shell
