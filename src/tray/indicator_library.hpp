#pragma once
// The application indicator library, opened at run time so that the shell
// starts (and its one-shot modes run) on systems without it. Only the few
// calls the tray makes are resolved.

#include <gtk/gtk.h>

#include <span>
#include <string>

#include "util/result.hpp"

namespace zelvo::tray {

// The library's indicator object (its AppIndicator, a GObject).
struct IndicatorObject;

// The library's category and status numbers (identical in both libraries).
inline constexpr int kCategoryApplicationStatus = 0;
inline constexpr int kStatusActive = 1;

struct IndicatorLibrary {
  std::string name;  // the file name that loaded
  IndicatorObject* (*create)(const char* id, const char* icon_name, int category) = nullptr;
  void (*set_status)(IndicatorObject*, int status) = nullptr;
  void (*set_menu)(IndicatorObject*, GtkMenu*) = nullptr;
  void (*set_icon_theme_path)(IndicatorObject*, const char* path) = nullptr;
  void (*set_icon_full)(IndicatorObject*, const char* icon_name, const char* description) = nullptr;
  void (*set_title)(IndicatorObject*, const char* title) = nullptr;
};

// Opens the first of `names` that loads and resolves its calls. The library
// is never closed: the GObject types it registers must outlive every use.
Result<IndicatorLibrary> load_indicator_library(std::span<const char* const> names);

// The process's indicator library, loaded from the shell's list of tray
// libraries (util::kTrayIndicatorLibraries) on first use; a failure is
// retried on the next call.
Result<const IndicatorLibrary*> indicator_library();

}  // namespace zelvo::tray
