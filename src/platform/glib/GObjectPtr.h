#pragma once
// The one owning pointer for GObjects in the adapters: it holds one reference and drops it with
// g_object_unref. Header-only; its users link GObject themselves.
//
//   GObjectPtr<GtkCssProvider> css(gtk_css_provider_new());       // a new object or a "transfer full" return
//   GObjectPtr<GtkWidget> window = refSink(gtk_window_new(...));   // a floating reference made ours
//
// A widget that is destroyed explicitly (gtk_widget_destroy) is still released by the pointer afterwards.
#include <glib-object.h>

#include <memory>

namespace kt {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Takes a reference of its own to `object`, sinking a floating one.
template <class T>
GObjectPtr<T> refSink(T* object) {
  return GObjectPtr<T>(static_cast<T*>(g_object_ref_sink(object)));
}

}  // namespace kt
