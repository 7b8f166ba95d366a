// The web process side of the bridge channel "nt". Loaded by every web process of the app's web view.
//
// On each new window object of the page's world it defines window.webkit.messageHandlers.nt with a
// postMessage(body) that returns a promise. In the main frame, the body (as JSON text) travels to the
// view together with the frame's facts; the view checks them and replies. In embedded frames the
// promise is rejected with "not allowed" at once and nothing is sent.
//
// Threads: the web process's main thread (the only one that runs page scripts).
#include <webkit2/webkit-web-extension.h>

#include "platform/BridgeWire.h"
#include "platform/glib/GObjectPtr.h"

using kt::GObjectPtr;

namespace {

constexpr const char* NOT_ALLOWED = "not allowed";

// Evaluated in each new window object; called with the native send function, or null in embedded frames.
constexpr const char* INSTALL_JS = R"JS(
(function (send) {
  "use strict";
  var P = Promise, E = Error, parse = JSON.parse, stringify = JSON.stringify, freeze = Object.freeze;
  function postMessage(body) {
    if (!send) return P.reject(new E("not allowed"));
    var text;
    try {
      text = stringify(body);
    } catch (e) {
      text = undefined;
    }
    return new P(function (resolve, reject) {
      send(typeof text === "string" ? text : "", function (ok, value) {
        if (!ok) reject(new E(value));
        else resolve(value === "" ? undefined : parse(value));
      });
    });
  }
  var handlers = freeze({ nt: freeze({ postMessage: postMessage }) });
  Object.defineProperty(window, "webkit", { value: freeze({ messageHandlers: handlers }) });
})
)JS";

struct Channel {
  WebKitWebExtension* extension;
  guint64 pageId;
  GWeakRef frame;
};

void freeChannel(gpointer data) {
  auto* channel = static_cast<Channel*>(data);
  g_weak_ref_clear(&channel->frame);
  delete channel;
}

void settle(JSCValue* callback, gboolean ok, const char* text) {
  GObjectPtr<JSCValue> r(
      jsc_value_function_call(callback, G_TYPE_BOOLEAN, ok, G_TYPE_STRING, text, G_TYPE_NONE));
  jsc_context_clear_exception(jsc_value_get_context(callback));
}

void onReply(GObject* page, GAsyncResult* result, gpointer data) {
  GObjectPtr<JSCValue> callback(static_cast<JSCValue*>(data));  // the reference onSend passed on
  GObjectPtr<WebKitUserMessage> reply(
      webkit_web_page_send_message_to_view_finish(WEBKIT_WEB_PAGE(page), result, nullptr));
  gboolean ok = FALSE;
  const char* text = NOT_ALLOWED;
  GVariant* params = reply ? webkit_user_message_get_parameters(reply.get()) : nullptr;
  if (params && g_variant_is_of_type(params, G_VARIANT_TYPE(kt::bridgewire::REPLY_FORMAT))) {
    g_variant_get(params, "(b&s)", &ok, &text);
  }
  settle(callback.get(), ok, text);
}

void onSend(const char* body, JSCValue* callback, gpointer data) {
  auto* channel = static_cast<Channel*>(data);
  WebKitWebPage* page = webkit_web_extension_get_page(channel->extension, channel->pageId);
  GObjectPtr<WebKitFrame> frame(static_cast<WebKitFrame*>(g_weak_ref_get(&channel->frame)));
  if (!page || !frame || !jsc_value_is_function(callback)) {
    if (jsc_value_is_function(callback)) settle(callback, FALSE, NOT_ALLOWED);
    return;
  }
  const char* uri = webkit_frame_get_uri(frame.get());
  if (!uri || !g_utf8_validate(uri, -1, nullptr)) uri = "";
  if (!body || !g_utf8_validate(body, -1, nullptr)) body = "";
  GVariant* params =
      g_variant_new(kt::bridgewire::CALL_FORMAT, webkit_frame_is_main_frame(frame.get()), uri, body);
  WebKitUserMessage* message = webkit_user_message_new(kt::bridgewire::MESSAGE_NAME, params);
  webkit_web_page_send_message_to_view(page, message, nullptr, onReply, g_object_ref(callback));
}

void onWindowObjectCleared(WebKitScriptWorld* world, WebKitWebPage* page, WebKitFrame* frame, gpointer data) {
  auto* extension = static_cast<WebKitWebExtension*>(data);
  GObjectPtr<JSCContext> context(webkit_frame_get_js_context_for_script_world(frame, world));
  GObjectPtr<JSCValue> install(jsc_context_evaluate(context.get(), INSTALL_JS, -1));
  GObjectPtr<JSCValue> send;
  if (webkit_frame_is_main_frame(frame)) {
    auto* channel = new Channel{extension, webkit_web_page_get_id(page), {}};
    g_weak_ref_init(&channel->frame, frame);
    send.reset(jsc_value_new_function(context.get(), nullptr, G_CALLBACK(onSend), channel, freeChannel,
                                      G_TYPE_NONE, 2, G_TYPE_STRING, JSC_TYPE_VALUE));
  } else {
    send.reset(jsc_value_new_null(context.get()));
  }
  if (install && jsc_value_is_function(install.get())) {
    GObjectPtr<JSCValue> r(jsc_value_function_call(install.get(), JSC_TYPE_VALUE, send.get(), G_TYPE_NONE));
  }
  jsc_context_clear_exception(context.get());
}

}  // namespace

extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize(WebKitWebExtension* extension) {
  g_signal_connect(webkit_script_world_get_default(), "window-object-cleared",
                   G_CALLBACK(onWindowObjectCleared), extension);
}
