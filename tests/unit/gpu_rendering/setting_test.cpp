// The setting file, its atomic write, the crash marker and the status the
// web interface is shown.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "gpu_rendering/commands.hpp"
#include "gpu_rendering/gpu_rendering.hpp"
#include "logging/log.hpp"
#include "test_env.hpp"

using namespace zelvo;
using namespace zelvo::gpu_rendering;
namespace fs = std::filesystem;

// Reading the setting does not fail: whatever is wrong ends as Auto. Blanks around the word and
// its letter case do not matter. A missing file is normal and silent, while an empty or unknown
// word and unreadable bytes each log one warning.
TEST(GpuRenderingSetting, ReadTable) {
  struct Case {
    const char* name;
    std::optional<std::string> content;  // none: no file
    GpuRendering expected;
    const char* warning;  // start of the one warning, or empty
  };
  const Case cases[] = {
      {"missing", std::nullopt, GpuRendering::Auto, ""},
      {"on", "on\n", GpuRendering::On, ""},
      {"ON between blanks", "  ON \n", GpuRendering::On, ""},
      {"off", "off", GpuRendering::Off, ""},
      {"auto", "auto\n", GpuRendering::Auto, ""},
      {"enabled", "enabled\n", GpuRendering::Auto, "Ignoring invalid GPU rendering setting "},
      {"empty", "", GpuRendering::Auto, "Ignoring invalid GPU rendering setting "},
      {"not UTF-8", "o\xff", GpuRendering::Auto, "Could not read GPU rendering setting "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zt::TempDir dir;
    if (c.content) zt::write_file(dir / kSettingFile, *c.content);
    // Starts after the file is written and before it is read, so the records belong to the read
    // alone.
    log::Capture logs;
    EXPECT_EQ(read_setting(dir.path()), c.expected);
    if (*c.warning) {
      ASSERT_EQ(logs.records().size(), 1u);
      EXPECT_EQ(logs.records()[0].level, log::Level::Warn);
      EXPECT_EQ(logs.records()[0].target, "zelvo_desktop::gpu_rendering");
      // A search from the end limited to position 0 matches at the start only, so 0 means the
      // message begins with the expected text. The rest holds details that the table does not fix.
      EXPECT_EQ(logs.records()[0].message.rfind(c.warning, 0), 0u) << logs.records()[0].message;
      EXPECT_NE(logs.records()[0].message.find((dir / kSettingFile).string()), std::string::npos);
    } else {
      EXPECT_TRUE(logs.records().empty());
    }
  }
  // A folder where the file should be cannot be read.
  zt::TempDir dir;
  // The path exists but is no file, so it must warn and not pass for a missing setting.
  fs::create_directories(dir / kSettingFile);
  log::Capture logs;
  EXPECT_EQ(read_setting(dir.path()), GpuRendering::Auto);
  EXPECT_TRUE(logs.any_contains("Could not read GPU rendering setting "));
}

// Covers a path without a parent, the creation of missing folders, the replacement of an existing
// file, and a failure at the last step.
TEST(GpuRenderingSetting, AtomicWrite) {
  zt::TempDir dir;
  // A bare file name has an empty parent path, and the write must refuse it with this text.
  EXPECT_EQ(write_atomically("relative-without-parent", "x").error(), "no parent folder");

  const fs::path target = dir / "a" / "b" / "gpu-rendering-v1";
  ASSERT_TRUE(write_atomically(target, "on\n").ok()) << "missing folders are created";
  EXPECT_EQ(zt::read_file(target), "on\n");
  ASSERT_TRUE(write_atomically(target, "off\n").ok());
  EXPECT_EQ(zt::read_file(target), "off\n");

  // A rename that cannot happen (a folder in the way) leaves no temporary
  // file behind and the folder untouched.
  const fs::path blocked = dir / "blocked";
  // The inner folder makes the target a folder with content, which a file cannot replace by
  // rename.
  fs::create_directories(blocked / "inside");
  EXPECT_FALSE(write_atomically(blocked, "on\n").ok());
  EXPECT_TRUE(fs::is_directory(blocked / "inside"));
  std::size_t entries = 0;
  // Counts what lies beside "a", the folder made by the earlier writes. The blocked folder alone
  // gives 1; a temporary file left next to it would give 2.
  for (const auto& e : fs::directory_iterator(dir.path())) entries += e.path().filename() != "a" ? 1 : 0;
  EXPECT_EQ(entries, 1u) << "a temporary file was left";
}

// The marker is the host's facts as text, and it holds only if the stored text equals the current
// one byte for byte. Otherwise it is deleted and the notice lists the lines that differ, old to
// new.
TEST(GpuRenderingSetting, CrashMarker) {
  const HostFacts wayland{"NVRM version: NVIDIA 550.54.14", {2, 50, 6}, true};
  EXPECT_EQ(unsafe_marker_text(wayland),
            "webkit=2.50.6\nnvidia=NVRM version: NVIDIA 550.54.14\nsession=wayland\nreason=error71\n");
  // Without a driver the line is written as "none" and not dropped, so gaining or losing a driver
  // shows up as a difference.
  EXPECT_EQ(unsafe_marker_text({std::nullopt, {2, 44, 0}, false}),
            "webkit=2.44.0\nnvidia=none\nsession=x11\nreason=error71\n");

  struct Case {
    const char* name;
    std::optional<std::string> stored;  // none: no marker
    HostFacts host;
    bool crashed;
    std::optional<std::string> notice;  // set when the marker is deleted
  };
  const std::string text = unsafe_marker_text(wayland);
  HostFacts x11 = wayland;
  x11.wayland_session = false;
  HostFacts other = wayland;
  other.webkit = {2, 52, 0};
  other.nvidia_version_line.reset();
  // A lost final newline and CRLF line ends make the text differ without a difference worth
  // listing, so the notice says "unreadable". A marker with one line reports that line and not the
  // missing ones. One that is not UTF-8 is not compared: no crash, no notice, and the file stays.
  const Case cases[] = {
      {"no marker", std::nullopt, wayland, false, std::nullopt},
      {"this host", text, wayland, true, std::nullopt},
      {"read under X11", text, x11, false, "GPU rendering fallback flag cleared: session=wayland -> session=x11"},
      {"two lines differ", text, other, false,
       "GPU rendering fallback flag cleared: webkit=2.50.6 -> webkit=2.52.0, "
       "nvidia=NVRM version: NVIDIA 550.54.14 -> nvidia=none"},
      {"without the last newline", text.substr(0, text.size() - 1), wayland, false,
       "GPU rendering fallback flag cleared: unreadable"},
      {"CRLF line ends", "webkit=2.50.6\r\nnvidia=NVRM version: NVIDIA 550.54.14\r\nsession=wayland\r\nreason=error71\r\n",
       wayland, false, "GPU rendering fallback flag cleared: unreadable"},
      {"one line only", "webkit=2.40.0\n", wayland, false, "GPU rendering fallback flag cleared: webkit=2.40.0 -> webkit=2.50.6"},
      {"not UTF-8", std::string("webkit=\xff\n"), wayland, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    zt::TempDir dir;
    if (c.stored) zt::write_file(dir / kUnsafeMarkerFile, *c.stored);
    const MarkerCheck check = check_unsafe_marker(dir.path(), c.host);
    EXPECT_EQ(check.crashed, c.crashed);
    EXPECT_EQ(check.notice, c.notice);
    // Only a marker that was compared and differs goes.
    EXPECT_EQ(fs::exists(dir / kUnsafeMarkerFile), c.stored.has_value() && !c.notice.has_value());
  }

  zt::TempDir dir;
  // The folder does not exist yet, so recording has to create it.
  ASSERT_TRUE(record_gpu_rendering_unsafe(dir / "new", wayland).ok());
  EXPECT_EQ(zt::read_file(dir / "new" / kUnsafeMarkerFile), text);
  EXPECT_TRUE(check_unsafe_marker(dir / "new", wayland).crashed);
  zt::write_file(dir / "file", "");
  EXPECT_FALSE(record_gpu_rendering_unsafe(dir / "file", wayland).ok()) << "a file stands where the folder goes";
}

// The WebKit warning belongs to Wayland and the driver warning to X11, so one report does not
// raise both here.
TEST(GpuRenderingSetting, StatusAndLaunchState) {
  linux_webkit::RendererReport wayland_old;
  wayland_old.wayland_session = true;
  wayland_old.webkit_version = {2, 54, 1};
  wayland_old.nvidia_driver_major = 550;
  wayland_old.env_override = "WEBKIT_DISABLE_DMABUF_RENDERER";
  auto launch = make_launch_state(GpuRendering::Auto, true, wayland_old);
  EXPECT_EQ(launch->old_webkit_warning, std::optional<std::string>("2.54.1"));
  EXPECT_EQ(launch->old_driver_warning, std::nullopt) << "driver warnings are for X11";
  // Compares the whole text, so key names, their order and the explicit null for an absent warning
  // are all part of what the web interface gets.
  EXPECT_EQ(status_json(status(*launch, GpuRendering::Auto)).dump(),
            R"({"setting":"auto","configurable":true,"restartRequired":false,"fallbackActive":true,)"
            R"("envOverride":"WEBKIT_DISABLE_DMABUF_RENDERER","oldWebkitWarning":"2.54.1","oldDriverWarning":null})");

  struct ReportCase {
    bool wayland;
    gpu_rendering::WebkitVersion webkit;
    std::optional<std::uint32_t> driver;
    std::optional<std::string> webkit_warning, driver_warning;
  };
  // On Wayland 2.54.2 is the first version without a warning, with or without NVIDIA. On X11 the
  // limit is driver 610: 609 is warned about by number, 0 stands for a version that could not be
  // read and shows as "unknown", and no driver gives no warning.
  const ReportCase reports[] = {
      {true, {2, 54, 2}, 550, std::nullopt, std::nullopt},
      {true, {2, 53, 9}, std::nullopt, "2.53.9", std::nullopt},
      {false, {2, 40, 0}, 0, std::nullopt, "unknown"},
      {false, {2, 50, 0}, 609, std::nullopt, "609"},
      {false, {2, 50, 0}, 610, std::nullopt, std::nullopt},
      {false, {2, 50, 0}, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& r : reports) {
    linux_webkit::RendererReport report;
    report.wayland_session = r.wayland;
    report.webkit_version = r.webkit;
    report.nvidia_driver_major = r.driver;
    auto state = make_launch_state(GpuRendering::On, false, report);
    EXPECT_EQ(state->old_webkit_warning, r.webkit_warning);
    EXPECT_EQ(state->old_driver_warning, r.driver_warning);
    EXPECT_EQ(state->launched_setting, GpuRendering::On);
  }

  // restartRequired and fallbackActive as the fallback is cleared.
  LaunchState plain;
  // A default state counts as launched with Auto, so the same setting needs no restart and a
  // different one does.
  EXPECT_FALSE(status(plain, GpuRendering::Auto).restart_required);
  EXPECT_TRUE(status(plain, GpuRendering::Off).restart_required);
  LaunchState fell_back;
  fell_back.fallback = true;
  fell_back.launched_setting = GpuRendering::On;
  EXPECT_FALSE(status(fell_back, GpuRendering::On).restart_required);
  EXPECT_TRUE(status(fell_back, GpuRendering::On).fallback_active);
  // Clearing the fallback changes what the next launch will do, not the running one. A restart is
  // therefore required although the setting is still On, and the fallback is no longer reported as
  // active.
  fell_back.fallback_cleared = true;
  EXPECT_TRUE(status(fell_back, GpuRendering::On).restart_required);
  EXPECT_FALSE(status(fell_back, GpuRendering::On).fallback_active);
}
