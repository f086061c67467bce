#pragma once
#include <string_view>

#include "app_state/app_state.hpp"
#include "framework/command.hpp"

namespace zelvo::startup {

// The application's own commands of its preferences, markers and activity
// flags (all synchronous).
void register_app_commands(framework::CommandTable& table);

// Stores `active`; a poisoned lock leaves the value as it was.
void set_training_active(app_state::TrainingActiveFlag& flag, bool active);

// Stores `active` in the flag named by `kind`, compared byte for byte with
// "downloads", "shell_update" and "unsaved_transcript"; any other text
// (another case, blanks) changes nothing. A poisoned lock changes nothing.
void set_renderer_activity(app_state::RendererActivity& activity, std::string_view kind, bool active);

}  // namespace zelvo::startup
