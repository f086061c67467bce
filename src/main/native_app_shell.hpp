#pragma once
// The GTK application's side of AppShell: the main window through the
// framework's window operations, the configuration folder from the
// application identifier, and the framework's restart.

#include <chrono>
#include <memory>
#include <string>

#include "framework/app.hpp"
#include "main/app_shell.hpp"

namespace zelvo::startup {

// How long a thread other than the UI thread waits for a window question.
inline constexpr std::chrono::milliseconds kWindowQueryLimit{2000};

std::shared_ptr<AppShell> make_native_app_shell(framework::App& app, std::string identifier);

}  // namespace zelvo::startup
