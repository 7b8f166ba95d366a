/*
 * Hosts the web app's page in a WebKitGTK view and passes what happens there to a delegate. The
 * constructor builds a web context with its storage, a content manager and the widget, then
 * connects the static handlers of Signals, which get the WebKitView back through their data
 * pointer. Navigation, new windows, dialogs, load progress and bridge messages go through those
 * handlers to the delegate, whose answers return to WebKit. Script calls and snapshots are
 * asynchronous: a heap-allocated Pending travels with each and is freed by its completion. A
 * cancellable shared with the destructor keeps completions that arrive late from calling back.
 */
#include "platform/webkit/WebKitView.h"

#include <cairo.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <memory>
#include <string>

#include "platform/BridgeWire.h"

namespace kt {

namespace fs = std::filesystem;

namespace {

// Past this the web process gives back its caches (the page itself needs a few tens of MB).
constexpr guint WEB_PROCESS_MEMORY_LIMIT_MB = 160;

// Returns an empty path when the link cannot be read; extensionDirectory() then leaves out the
// candidate next to the executable.
fs::path currentExecutable() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe;
}

// A pending asynchronous call: the completion and the view's cancellable, which says whether the view is
// still there.
struct Pending {
  // Gets the result, or nullopt when the call failed. It is not called at all once the view is
  // gone.
  std::function<void(std::optional<std::string>)> done;
  // A reference of its own, because the completion can run after the destructor has released the
  // view's.
  GObjectPtr<GCancellable> cancellable;
  bool cancelled() const { return g_cancellable_is_cancelled(cancellable.get()); }
};

// Cairo hands over the PNG in pieces, so each is appended to the std::string behind closure. The
// length is passed explicitly because PNG data contains zero bytes.
cairo_status_t appendPng(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

// Nested in WebKitView so that these plain C callbacks can reach its private members. The handlers
// connected to the view get the WebKitView as data; the one on the context gets null.
struct WebKitView::Signals {
  // Runs when the context is about to start a web process, the last moment at which the directory
  // can be set. If no directory holds the module, none is set, and the page does not get the
  // bridge that module defines.
  static void initializeExtensions(WebKitWebContext* context, gpointer) {
    if (auto dir = extensionDirectory(currentExecutable())) {
      webkit_web_context_set_web_extensions_directory(context, dir->c_str());
    }
  }

  // TRUE tells WebKit that the decision was made here; FALSE leaves it to the engine's default. A
  // path that returns TRUE must have settled the decision with use or ignore.
  static gboolean decidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                               gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    switch (type) {
      case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // The delegate learns whether the user caused the navigation, so it can treat a click
        // differently from a redirect or a script that sets the location.
        const NavigationStage stage = webkit_navigation_action_is_user_gesture(action)
                                          ? NavigationStage::Action
                                          : NavigationStage::UnpromptedAction;
        if (self->delegate_.decideNavigation(uri ? uri : "", stage) == NavigationDecision::Allow) {
          webkit_policy_decision_use(decision);
        } else {
          // An ignored navigation can come back through load-failed as interrupted by a policy
          // change, which loadFailed() does not report.
          webkit_policy_decision_ignore(decision);
        }
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION: {
        auto* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        // The view never opens a second window: the request is refused first, then the address
        // goes to the delegate, which decides what becomes of it.
        webkit_policy_decision_ignore(decision);
        self->delegate_.newWindowRequested(uri ? uri : "");
        return TRUE;
      }
      case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
        auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
        // Responses for subresources and embedded frames stay with the engine; only the main
        // frame's document is put to the delegate.
        if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
        const char* uri = webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
        if (self->delegate_.decideNavigation(uri ? uri : "", NavigationStage::MainFrameResponse) ==
            NavigationDecision::Allow) {
          return FALSE;  // the engine's own handling: show it, or download what it cannot show
        }
        webkit_policy_decision_ignore(decision);
        return TRUE;
      }
      default:
        return FALSE;
    }
  }

  // Returning null refuses the window, so the page gets no new view. The address reaches the
  // delegate by the same call as in the new-window policy case.
  static GtkWidget* create(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    static_cast<WebKitView*>(data)->delegate_.newWindowRequested(uri ? uri : "");
    return nullptr;
  }

  // The delegate is asked synchronously, since a confirm needs its answer set before this returns.
  // Prompts and before-unload dialogs return FALSE and get WebKit's own handling.
  static gboolean scriptDialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    const char* message = webkit_script_dialog_get_message(dialog);
    switch (webkit_script_dialog_get_dialog_type(dialog)) {
      case WEBKIT_SCRIPT_DIALOG_ALERT:
        self->delegate_.scriptAlert(message ? message : "");
        return TRUE;
      case WEBKIT_SCRIPT_DIALOG_CONFIRM:
        webkit_script_dialog_confirm_set_confirmed(dialog,
                                                   self->delegate_.scriptConfirm(message ? message : ""));
        return TRUE;
      default:
        return FALSE;
    }
  }

  // WebKit emits the finished event after a failed load too. failed_ is cleared at the start and
  // set by loadFailed(), so the delegate hears loadFinished() only for a load that did not fail.
  static void loadChanged(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    switch (event) {
      case WEBKIT_LOAD_STARTED:
        self->failed_ = false;
        break;
      case WEBKIT_LOAD_COMMITTED:
        self->delegate_.loadCommitted();
        break;
      case WEBKIT_LOAD_FINISHED:
        if (!self->failed_) self->delegate_.loadFinished();
        break;
      default:
        break;
    }
  }

  static gboolean loadFailed(WebKitWebView*, WebKitLoadEvent, gchar*, GError* error, gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    // Set before the filter below, so a load that was stopped or replaced reports neither failure
    // nor completion.
    self->failed_ = true;
    // A load stopped by a navigation decision, or replaced by a newer one, did not fail.
    if (g_error_matches(error, WEBKIT_POLICY_ERROR,
                        WEBKIT_POLICY_ERROR_FRAME_LOAD_INTERRUPTED_BY_POLICY_CHANGE) ||
        g_error_matches(error, WEBKIT_NETWORK_ERROR, WEBKIT_NETWORK_ERROR_CANCELLED)) {
      return TRUE;
    }
    self->delegate_.loadFailed(error && error->message ? error->message : "");
    // TRUE keeps WebKit from showing its own error page.
    return TRUE;
  }

  // The page's context menu offers editing only (a browser's Back, Reload, Open Link, Download and
  // the like have no place in the application); nothing at all where there is nothing to edit.
  static gboolean contextMenu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                              gpointer) {
    // A copy of the list, because removing an item changes the menu's own list while the loop
    // walks it.
    GList* items = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList* i = items; i; i = i->next) {
      auto* item = WEBKIT_CONTEXT_MENU_ITEM(i->data);
      switch (webkit_context_menu_item_get_stock_action(item)) {
        case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
        case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
        case WEBKIT_CONTEXT_MENU_ACTION_INSERT_EMOJI:
        case WEBKIT_CONTEXT_MENU_ACTION_UNICODE:
        case WEBKIT_CONTEXT_MENU_ACTION_INPUT_METHODS:
        case WEBKIT_CONTEXT_MENU_ACTION_SPELLING_GUESS:
        case WEBKIT_CONTEXT_MENU_ACTION_IGNORE_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_LEARN_SPELLING:
        case WEBKIT_CONTEXT_MENU_ACTION_NO_GUESSES_FOUND:
          break;
        case WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION:
          // Separators have no stock action and are kept for the second pass; other items without
          // one fall through and are removed.
          if (webkit_context_menu_item_is_separator(item)) break;
          [[fallthrough]];
        default:
          webkit_context_menu_remove(menu, item);
      }
    }
    // Frees only the copied list nodes; the items belong to the menu.
    g_list_free(items);
    // Separators left at either end or doubled by the removals go too.
    bool previousSeparator = true;
    // A fresh copy is needed, since the first one still points at items that have been removed.
    items = g_list_copy(webkit_context_menu_get_items(menu));
    for (GList* i = items; i; i = i->next) {
      auto* item = WEBKIT_CONTEXT_MENU_ITEM(i->data);
      const bool separator = webkit_context_menu_item_is_separator(item);
      if (separator && (previousSeparator || !i->next))
        webkit_context_menu_remove(menu, item);
      else
        previousSeparator = separator;
    }
    g_list_free(items);
    return webkit_context_menu_get_n_items(menu) == 0;  // TRUE: no menu at all
  }

  // Receives the calls that the web process side sends from the page. A message of another name is
  // left to WebKit; one with the right name but wrong parameters still reaches the delegate, with
  // an empty address and body.
  static gboolean userMessage(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
    auto* self = static_cast<WebKitView*>(data);
    if (g_strcmp0(webkit_user_message_get_name(message), bridgewire::MESSAGE_NAME) != 0) return FALSE;
    GVariant* params = webkit_user_message_get_parameters(message);
    FrameFacts frame;
    const char* uri = "";
    const char* body = "";
    if (params && g_variant_is_of_type(params, G_VARIANT_TYPE(bridgewire::CALL_FORMAT))) {
      gboolean mainFrame = FALSE;
      // The format must keep matching CALL_FORMAT, as g_variant_get does not tolerate a mismatch.
      // "&s" borrows the strings from params, so they live only as long as the message. The flag
      // goes through a gboolean because GLib writes an int, not a bool.
      g_variant_get(params, "(b&s&s)", &mainFrame, &uri, &body);
      frame.mainFrame = mainFrame;
    }
    frame.uri = uri;
    // The extra reference lets the delegate reply after this handler has returned. It sits in a
    // shared_ptr because std::function must be copyable. If the last copy goes without a reply,
    // WebKit ends the call with an error and the page's promise is rejected.
    auto held =
        std::shared_ptr<WebKitUserMessage>(WEBKIT_USER_MESSAGE(g_object_ref(message)), GObjectUnref());
    self->delegate_.bridgeMessage(frame, body, [held](const BridgeReply& reply) {
      // The reply is a success flag and one text. An error sends false and its message; a null
      // value sends true and empty text, which the page turns into undefined; any other value
      // travels as JSON. An empty string value is therefore sent as two quote characters and stays
      // distinct from null.
      std::string text;
      if (reply.error) {
        text = *reply.error;
      } else if (!reply.value.is_null()) {
        // Invalid UTF-8 inside the value is replaced, where the default handler would throw.
        text = reply.value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
      }
      // GVariant strings must be valid UTF-8. JSON from the dump above already is, so this
      // concerns the error text.
      if (!g_utf8_validate(text.c_str(), -1, nullptr)) text = "not allowed";
      webkit_user_message_send_reply(
          held.get(),
          webkit_user_message_new(bridgewire::MESSAGE_NAME,
                                  g_variant_new(bridgewire::REPLY_FORMAT, !reply.error, text.c_str())));
    });
    return TRUE;
  }

  // Takes back the Pending that callAsyncFunction() released. Only a string counts as a result: a
  // thrown exception, a rejected promise or a value of another type all give nullopt.
  static void asyncFunctionDone(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GObjectPtr<JSCValue> value(
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr));
    std::optional<std::string> text;
    if (value && jsc_value_is_string(value.get())) {
      char* s = jsc_value_to_string(value.get());
      text = s;
      g_free(s);
    }
    // After the view's destruction the callback is dropped, not called with nullopt, because what
    // it captured may be gone as well.
    if (!pending->cancelled()) pending->done(text);
  }

  static void snapshotDone(GObject* view, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    cairo_surface_t* surface = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
    std::optional<std::string> png;
    if (surface) {
      std::string bytes;
      // The bytes move to the result only when the whole image was written, so a partial PNG is
      // never delivered.
      if (cairo_surface_write_to_png_stream(surface, appendPng, &bytes) == CAIRO_STATUS_SUCCESS)
        png = std::move(bytes);
      cairo_surface_destroy(surface);
    }
    if (!pending->cancelled()) pending->done(png);
  }
};

// The first directory that holds the module file wins: the one relative to the executable, then
// the build directory, then the configured install directory. With KT_INSTALL_LIBDIR as "lib", an
// executable at /usr/bin/app is looked up under /usr/lib.
std::optional<fs::path> WebKitView::extensionDirectory(const fs::path& executable) {
  std::vector<fs::path> candidates;
  if (!executable.empty()) {
    candidates.push_back(executable.parent_path().parent_path() / KT_INSTALL_LIBDIR / "kestrio-tallywick" /
                         "web-extensions");
  }
  candidates.emplace_back(KT_WEBEXT_BUILD_DIR);
  candidates.emplace_back(KT_WEBEXT_INSTALL_DIR);
  for (const auto& dir : candidates) {
    std::error_code ec;
    // With the error code overload, an unreadable directory counts as not found and does not
    // throw.
    if (fs::is_regular_file(dir / bridgewire::MODULE_FILE, ec)) return dir;
  }
  return std::nullopt;
}

// The order matters: the data manager and memory settings can be given to the context only at its
// construction, and the context and content manager to the view only at its own. The view keeps
// the references it needs, so the local pointers may go at the end.
WebKitView::WebKitView(const WebViewSettings& settings, WebViewDelegate& delegate)
    : delegate_(delegate), cancellable_(g_cancellable_new()) {
  GObjectPtr<WebKitWebsiteDataManager> data(
      webkit_website_data_manager_new("base-data-directory", settings.dataDir.c_str(), "base-cache-directory",
                                      settings.cacheDir.c_str(), nullptr));
  // Without this, cookies live in memory only and the web app's sign-in is lost at every start.
  webkit_cookie_manager_set_persistent_storage(webkit_website_data_manager_get_cookie_manager(data.get()),
                                               (settings.dataDir / "cookies.sqlite").c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  // The web app is one page: a moderate cache (the default keeps pages and resources as a browser does),
  // and caches given back once the web process grows past the limit the memory pressure settings give.
  WebKitMemoryPressureSettings* pressure = webkit_memory_pressure_settings_new();
  webkit_memory_pressure_settings_set_memory_limit(pressure, WEB_PROCESS_MEMORY_LIMIT_MB);
  GObjectPtr<WebKitWebContext> context(
      WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data.get(),
                                      "memory-pressure-settings", pressure, nullptr)));
  // The context has taken its own copy of the settings.
  webkit_memory_pressure_settings_free(pressure);
  webkit_web_context_set_cache_model(context.get(), WEBKIT_CACHE_MODEL_DOCUMENT_BROWSER);
  // Connected before the view exists, so that the handler is in place when the first web process
  // starts.
  g_signal_connect(context.get(), "initialize-web-extensions", G_CALLBACK(Signals::initializeExtensions),
                   nullptr);

  GObjectPtr<WebKitUserContentManager> content(webkit_user_content_manager_new());
  // Runs in the top frame only, before the page's own scripts. The two null lists set no address
  // filter, so it runs on whatever page is loaded.
  WebKitUserScript* script =
      webkit_user_script_new(settings.userScript.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content.get(), script);
  webkit_user_script_unref(script);

  // A new widget starts with a floating reference; sinking it makes view_ an owner, whether or not
  // the widget is ever put in a container.
  view_ = refSink(GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context.get(),
                                          "user-content-manager", content.get(), nullptr)));
  // What the page does not use is not started: no GPU compositing (its layers are drawn by the CPU, which
  // for a page of text costs less than a GL context and its buffers), no WebGL, Web Audio, WebRTC, media
  // capture or media source, no GPU canvas, and no back-forward cache of pages left. The page plays a
  // note's audio (<audio>) and draws its loudness (2D canvas), so media and the 2D canvas stay.
  WebKitSettings* web = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view_.get()));
  webkit_settings_set_hardware_acceleration_policy(web, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  webkit_settings_set_enable_webgl(web, FALSE);
  webkit_settings_set_enable_webaudio(web, FALSE);
  webkit_settings_set_enable_webrtc(web, FALSE);
  webkit_settings_set_enable_media_stream(web, FALSE);
  webkit_settings_set_enable_mediasource(web, FALSE);
  webkit_settings_set_enable_encrypted_media(web, FALSE);
  webkit_settings_set_enable_page_cache(web, FALSE);
  webkit_settings_set_enable_2d_canvas_acceleration(web, FALSE);
  // Alpha 0 makes the view's background transparent, so what lies behind it shows where the page
  // paints nothing.
  GdkRGBA clear{0, 0, 0, 0};
  webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(view_.get()), &clear);

  // The destructor finds these handlers by their data pointer, so a handler added here must also
  // be connected with this.
  g_signal_connect(view_.get(), "decide-policy", G_CALLBACK(Signals::decidePolicy), this);
  g_signal_connect(view_.get(), "create", G_CALLBACK(Signals::create), this);
  g_signal_connect(view_.get(), "script-dialog", G_CALLBACK(Signals::scriptDialog), this);
  g_signal_connect(view_.get(), "load-changed", G_CALLBACK(Signals::loadChanged), this);
  g_signal_connect(view_.get(), "load-failed", G_CALLBACK(Signals::loadFailed), this);
  g_signal_connect(view_.get(), "user-message-received", G_CALLBACK(Signals::userMessage), this);
  g_signal_connect(view_.get(), "context-menu", G_CALLBACK(Signals::contextMenu), this);
}

// Cancelling comes first, so completions still to come find their Pending cancelled. The handlers
// go next, so that nothing emitted while the widget is destroyed reaches a delegate through a
// half-destroyed object.
WebKitView::~WebKitView() {
  g_cancellable_cancel(cancellable_.get());
  g_signal_handlers_disconnect_by_data(view_.get(), this);
  gtk_widget_destroy(view_.get());
}

void WebKitView::load(const std::string& url) {
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view_.get()), url.c_str());
}

// With no base address the document counts as about:blank, so relative links in the HTML have
// nothing to resolve against.
void WebKitView::loadHtml(const std::string& html) {
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view_.get()), html.c_str(), nullptr);
}

// WebKit ends a load stopped here with the cancelled error, which loadFailed() filters out, so the
// delegate hears of neither failure nor completion.
void WebKitView::stopLoading() {
  webkit_web_view_stop_loading(WEBKIT_WEB_VIEW(view_.get()));
}

// Fire and forget: with no completion callback, the result and any script exception are dropped.
// Use callAsyncFunction() when the outcome matters.
void WebKitView::evaluate(const std::string& script) {
  webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(view_.get()), script.c_str(),
                                      static_cast<gssize>(script.size()), nullptr, nullptr, nullptr, nullptr,
                                      nullptr);
}

// The body is that of an async function, so it may await and must return a string to give a
// result. For example, "return JSON.stringify({n: 1})" passes {"n":1} to done, while "return 1"
// passes nullopt.
void WebKitView::callAsyncFunction(const std::string& body,
                                   std::function<void(std::optional<std::string>)> done) {
  // Ownership passes to asyncFunctionDone(), which WebKit calls for a cancelled call too, so it is
  // freed there in every case.
  auto* pending =
      new Pending{std::move(done), GObjectPtr<GCancellable>(G_CANCELLABLE(g_object_ref(cancellable_.get())))};
  webkit_web_view_call_async_javascript_function(WEBKIT_WEB_VIEW(view_.get()), body.c_str(),
                                                 static_cast<gssize>(body.size()), nullptr, nullptr, nullptr,
                                                 cancellable_.get(), Signals::asyncFunctionDone, pending);
}

// Captures only the part of the page now visible in the view. The PNG bytes arrive through
// snapshotDone(), or nullopt if the snapshot or its encoding fails.
void WebKitView::snapshotPng(std::function<void(std::optional<std::string>)> done) {
  auto* pending =
      new Pending{std::move(done), GObjectPtr<GCancellable>(G_CANCELLABLE(g_object_ref(cancellable_.get())))};
  webkit_web_view_get_snapshot(WEBKIT_WEB_VIEW(view_.get()), WEBKIT_SNAPSHOT_REGION_VISIBLE,
                               WEBKIT_SNAPSHOT_OPTIONS_NONE, cancellable_.get(), Signals::snapshotDone,
                               pending);
}

void WebKitView::setMuted(bool muted) {
  webkit_web_view_set_is_muted(WEBKIT_WEB_VIEW(view_.get()), muted);
}

}  // namespace kt
