#pragma once
// The framework commands the web interface uses beyond window handling:
// application name and version, the clipboard's text write and image read,
// notifications, the link opener, process exit and restart, deep links and
// the window-state store; plus what the desktop tells the running shell:
// second launches with their deep links, file drops on the main view, and
// the scheme registration.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "context/app_context.hpp"
#include "framework/app.hpp"

namespace zelvo::startup {

class SingleInstance;

// The addresses of the current launch, as the deep-link plugin answers them.
class DeepLinkState {
 public:
  std::vector<std::string> current() const;
  void set(std::vector<std::string> urls);

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> urls_;
};

// Whether `url` is an address of one of `schemes` (compared without case).
bool is_deep_link(const std::string& url, const std::vector<std::string>& schemes);

// The launch's own deep links: every argument after the program that is one.
std::vector<std::string> launch_deep_links(const std::vector<std::string>& argv,
                                           const std::vector<std::string>& schemes);

struct DesktopPluginSettings {
  std::shared_ptr<const context::AppContext> context;
  std::shared_ptr<DeepLinkState> deep_links;
  // Let go before a restart replaces the program image; may be null.
  SingleInstance* single_instance = nullptr;
  // "main" is on the window-state store's exclusion list: its geometry is
  // not saved at exit.
  bool main_window_state_excluded = true;
};

// Held as shared state, for the exit handler and the second-launch handler.
struct DesktopIntegration {
  DesktopPluginSettings settings;
};

// Registers the command bodies and the file-drop handler on the builder.
void register_desktop_plugins(framework::AppBuilder& builder, const DesktopPluginSettings& settings);

// The running shell's answer to a second launch: a single deep-link
// argument is announced ("deep-link://new-url"), and the main window shows.
void second_instance_handler(framework::App& app, const DesktopPluginSettings& settings,
                             const std::vector<std::string>& argv);

// Makes the shell the desktop's handler of each deep-link scheme; the first
// failure ends it with the warning "Failed to register deep-link handlers: {}".
void register_deep_link_schemes(const context::AppContext& context);

// Saves the windows' geometry into ".window-state.json" at exit, but for
// excluded windows.
void save_window_state_at_exit(framework::App& app, const DesktopPluginSettings& settings);

}  // namespace zelvo::startup
