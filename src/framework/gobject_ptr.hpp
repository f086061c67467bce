#pragma once
// Owning holders for GObject references kept beyond one scope (in members
// and records); locals use g_autoptr and g_autofree instead. Main thread
// only, like the objects themselves.

#include <glib-object.h>

#include <memory>

namespace zelvo::framework {

struct GObjectUnref {
  void operator()(gpointer object) const { g_object_unref(object); }
};

// Holds one reference: `GObjectPtr<WebKitWebContext> context(webkit_web_context_new());`
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// A new reference to `object`, held.
template <class T>
GObjectPtr<T> hold_ref(T* object) {
  return GObjectPtr<T>(static_cast<T*>(g_object_ref(object)));
}

}  // namespace zelvo::framework
