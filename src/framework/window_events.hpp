#pragma once
// What the page hears of its window's pixel density. The toolkit reports
// the main window's scale factor whenever it may have changed (the window
// moved to another monitor, the desktop's scaling changed); the page keeps
// it to turn the physical positions of drops into page coordinates.

#include "framework/app_handle.hpp"

namespace zelvo::framework {

inline constexpr const char* kScaleChangeEvent = "window://scale-change";

// Tells the page of each change of one window's scale factor, once:
// "window://scale-change" with {"scaleFactor": n}. Main thread.
class ScaleChangeNotice {
 public:
  // The scale the window was created with, which the page reads itself.
  explicit ScaleChangeNotice(int initial_scale) : told_(initial_scale) {}

  // The toolkit's report of the window's current scale factor. Reports of
  // the scale already told, and of no usable scale, send nothing.
  void reported(AppHandle& app, int scale_factor);

  int told() const { return told_; }

 private:
  int told_;
};

}  // namespace zelvo::framework
