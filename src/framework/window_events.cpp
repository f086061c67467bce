/*
 * Drops scale factors below one and repeats, and records a new one before emitting it to the page.
 */
#include "framework/window_events.hpp"

#include <nlohmann/json.hpp>

namespace zelvo::framework {

void ScaleChangeNotice::reported(AppHandle& app, int scale_factor) {
  if (scale_factor < 1 || scale_factor == told_) return;
  told_ = scale_factor;
  nlohmann::ordered_json payload;
  payload["scaleFactor"] = scale_factor;
  app.emit(kScaleChangeEvent, payload);
}

}  // namespace zelvo::framework
