#pragma once
// A display-free home for the download tests: HOME and the XDG folders in a
// temporary folder, the views and downloads state registered on a fake
// application, and the download and local-copy commands to call.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>

#include "browser_downloads/commands.hpp"
#include "browser_downloads/state.hpp"
#include "browser_open_with/local_copies.hpp"
#include "browser_webview/views_state.hpp"
#include "command_call.hpp"
#include "fake_app.hpp"
#include "test_env.hpp"

namespace zt {

namespace fs = std::filesystem;

// A settable monotonic clock for the per-tab request limit.
struct ManualClock {
  std::shared_ptr<std::chrono::steady_clock::time_point> now =
      std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::time_point{} +
                                                               std::chrono::hours(1));
  void advance(std::chrono::milliseconds by) { *now += by; }
};

class DownloadsTest : public ::testing::Test {
 protected:
  void SetUp() override { install(zelvo::browser_downloads::DownloadSettings{}); }

  // Replaces the state with one of the given settings (before any use).
  void install(zelvo::browser_downloads::DownloadSettings settings) {
    settings.now = [clock = clock.now] { return *clock; };
    app = std::make_unique<FakeApp>();
    views = std::make_shared<zelvo::browser_webview::BrowserViews>();
    downloads = std::make_shared<zelvo::browser_downloads::BrowserDownloads>("ai.zelvo.desktop", settings);
    app->state().manage(views);
    app->state().manage(downloads);
    zelvo::browser_open_with::reset_for_tests();
  }

  fs::path data_dir() const { return tmp / "data" / "ai.zelvo.desktop"; }
  fs::path cache_dir() const { return tmp / "cache" / "ai.zelvo.desktop"; }
  fs::path home() const { return tmp / "home"; }
  fs::path downloads_dir() const { return home() / "Downloads"; }

  // Points XDG_DOWNLOAD_DIR at ~/Downloads.
  void use_downloads_dir() {
    fs::create_directories(tmp / "config");
    std::ofstream(tmp / "config" / "user-dirs.dirs") << "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n";
  }

  CommandReply call(const std::string& command, zelvo::framework::Json payload = zelvo::framework::Json::object(),
                    const std::string& webview = "main") {
    CommandRequest request;
    request.command = command;
    request.payload = std::move(payload);
    request.webview_label = webview;
    return call_command(table, *app, std::move(request));
  }

  // A raw-body request as the page sends a file.
  CommandReply call_bytes(const std::string& command, const std::string& name, const std::string& bytes,
                          std::vector<std::pair<std::string, std::string>> extra_headers = {});

  TempDir tmp;
  ScopedEnv home_env{"HOME", (tmp / "home").string()};
  ScopedEnv data_env{"XDG_DATA_HOME", (tmp / "data").string()};
  ScopedEnv cache_env{"XDG_CACHE_HOME", (tmp / "cache").string()};
  ScopedEnv config_env{"XDG_CONFIG_HOME", (tmp / "config").string()};
  ManualClock clock;
  std::unique_ptr<FakeApp> app;
  std::shared_ptr<zelvo::browser_webview::BrowserViews> views;
  std::shared_ptr<zelvo::browser_downloads::BrowserDownloads> downloads;
  zelvo::framework::CommandTable table = [] {
    zelvo::framework::CommandTable t;
    zelvo::browser_downloads::register_commands(t);
    zelvo::browser_open_with::register_commands(t);
    return t;
  }();
};

inline void write_file(const fs::path& path, const std::string& bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

inline std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace zt
