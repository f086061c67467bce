/*
 * Copies values out of two lock-guarded shared objects, so callers hold no lock once a call
 * returns.
 */
#include "app_state/app_state.hpp"

namespace zelvo::app_state {

bool training_is_active(framework::AppHandle& app) {
  const auto flag = app.state().get<TrainingActiveFlag>();
  if (!flag) return false;
  auto guard = flag->lock();
  // Checks for poison first, so a poisoned value is not read.
  return !guard.poisoned() && *guard;
}

RendererActivityFlags current_renderer_activity(framework::AppHandle& app) {
  const auto activity = app.state().get<RendererActivity>();
  if (!activity) return {};
  auto guard = activity->lock();
  if (guard.poisoned()) return {};
  return *guard;
}

}  // namespace zelvo::app_state
