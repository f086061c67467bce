// The renderer plan over an injected host: every decision rule, the
// environment it leaves behind, and the report's first part.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "fake_renderer_host.hpp"
#include "gpu_rendering/linux_webkit.hpp"
#include "test_env.hpp"

using namespace zelvo;
using namespace zelvo::linux_webkit;
using gpu_rendering::GpuRendering;

namespace {

// A Case names its session, and check() builds it from sockets and variables on the fake host,
// runs configure_renderer() once and compares both the report and the environment left behind.
// Wayland cases keep the X11 display as well, so they also show that a Wayland socket wins over
// DISPLAY. The tests after check() are mostly tables of such cases, one per group of rules, and
// the last three build their input by hand.
enum class Session { X11, Wayland };

// The variables whose final value check() compares after a plan. A variable missing from this list
// could be left set by a wrong plan without any table case failing.
constexpr const char* kWebkitVars[] = {kDisableDmabuf, kForceShm, kDisableCompositing, kForceDmabuf, kDisableGlSink};

// One row of a decision table. Rows use designated initializers, which must follow the order of
// the fields here, so moving a field breaks rows that name it. Fields a row leaves out give the
// plainest host: automatic setting, no NVIDIA driver, WebKit 2.50.0, X11, GLES present and no
// earlier crash.
struct Case {
  const char* name;
  GpuRendering setting = GpuRendering::Auto;
  const char* nvidia = nullptr;  // the version file's text; none without the driver
  // 2.50.0 lies between the version limits the tables probe: at or above 2.44, where shared memory
  // buffers are chosen on Wayland, and below 2.54, where the choices for NVIDIA on X11 change.
  gpu_rendering::WebkitVersion webkit{2, 50, 0};
  // Says which session the report must name, not which sockets exist, since the X11 socket is
  // present in both.
  Session session = Session::X11;
  // Sets APPIMAGE in check(). The case for an AppImage that uses the host's WebKit leaves this
  // false and puts APPIMAGE and the mode variable in env itself.
  bool appimage = false;  // the bundle's own WebKit
  bool gles = true;       // libGLESv2 loads
  bool crashed = false;
  // The environment before the plan runs. Names that also appear in a kClaimList entry here count
  // as left over from an earlier launch, not as set by the user.
  std::map<std::string, std::string> env;
  // Expected: "none", "gpu" or the workaround's name.
  const char* outcome = "none";
  // Compared for "gpu" and for workarounds. With "none" it is not looked at, because the report
  // then carries no reason.
  const char* reason = "";
  // Only for "gpu": the variables it claims.
  std::vector<std::string> gpu_claims = {};
  // Name of the variable the report must blame for the decision; null means the report must name
  // none. It can be set with outcome "none", as a user's switch may be the very reason that
  // nothing is claimed.
  const char* env_override = nullptr;
};

// Builds the text expected in kClaimList: {"A", "B"} gives "A,B", with no comma at either end. The
// order is kept, so a plan that claims the right names in another order fails.
std::string join(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : ",") + n;
  return out;
}

// Runs one row. It returns void because the ASSERT macros need that; a failed one leaves this
// function but the calling loop goes on to the next row.
void check(const Case& c) {
  SCOPED_TRACE(c.name);
  zt::FakeRendererHost host;
  // Comes first because it replaces the whole map; the entries below are added on top of the row's
  // own variables.
  host.vars = c.env;
  host.webkit = c.webkit;
  host.gles = c.gles;
  // Without a text the fake keeps its own default, which the expectation on nvidia_driver_major
  // below requires to mean that no driver is loaded.
  if (c.nvidia) host.nvidia = c.nvidia;
  if (c.appimage) host.vars["APPIMAGE"] = "/opt/Zelvo.AppImage";
  // WAYLAND_DISPLAY is not set, so the plan has to find the session from the runtime folder and
  // the socket name wayland-0.
  if (c.session == Session::Wayland) {
    host.vars["XDG_RUNTIME_DIR"] = "/run/user/1000";
    host.path_sockets.insert("/run/user/1000/wayland-0");
  }
  host.vars["DISPLAY"] = ":0";
  host.path_sockets.insert("/tmp/.X11-unix/X0");
  // Taken after the setup and before the plan, so that a variable the plan should leave alone can
  // be compared with its starting value.
  const auto before = host.vars;

  RendererContext context;
  // Set directly, with no config_dir, so the tables test the rule for a crash without a marker
  // file. The last test goes through the file.
  context.crashed = c.crashed;
  const RendererReport report = configure_renderer(c.setting, context, host);

  // These facts must be reported whatever the outcome, so they are checked before the cases split.
  EXPECT_EQ(report.wayland_session, c.session == Session::Wayland);
  EXPECT_EQ(report.webkit_version, c.webkit);
  // A loaded driver gives a value even if its version cannot be read, as the "garbage" row shows.
  // An empty value therefore means no driver, not an unknown one.
  EXPECT_EQ(report.nvidia_driver_major.has_value(), c.nvidia != nullptr);
  EXPECT_EQ(report.env_override, c.env_override ? std::optional<std::string>(c.env_override) : std::nullopt);

  // The names the plan must have claimed by the end. It stays empty for "none", comes from the row
  // for "gpu" and from variables() for a workaround.
  std::vector<std::string> claimed;
  const std::string outcome = c.outcome;
  if (outcome == "none") {
    EXPECT_FALSE(report.workaround);
    EXPECT_FALSE(report.gpu_reason);
  } else if (outcome == "gpu") {
    // A report must not hold both a workaround and a reason for the GPU path, so each branch also
    // checks that the other field is empty.
    EXPECT_FALSE(report.workaround);
    EXPECT_EQ(report.gpu_reason, std::optional<std::string>(c.reason));
    claimed = c.gpu_claims;
  } else {
    EXPECT_FALSE(report.gpu_reason);
    ASSERT_TRUE(report.workaround);
    std::optional<RendererWorkaround> group;
    // Turns the expected name back into its enumerator by trying them all. This relies on values
    // that run from 0 without gaps and on NoCompositing being the last; an enumerator added after
    // it would not be found until the bound is changed.
    for (int i = 0; i <= static_cast<int>(RendererWorkaround::NoCompositing); ++i)
      if (name(static_cast<RendererWorkaround>(i)) == outcome) group = static_cast<RendererWorkaround>(i);
    // Stops on an outcome that names no workaround, such as a misspelt one, before the empty
    // optional is dereferenced below.
    ASSERT_TRUE(group) << outcome;
    // The expected names come from the same function the plan can use, so a wrong list inside a
    // group would pass here. The WorkaroundGroups test pins the lists themselves.
    const auto vars = variables(*group);
    claimed.assign(vars.begin(), vars.end());
    EXPECT_EQ(report.workaround->variables, claimed);
    EXPECT_EQ(report.workaround->reason, c.reason);
  }

  // Claimed names are "1"; a variable the user set and this plan did not
  // claim keeps its value; earlier claims are gone.
  for (const char* var : kWebkitVars) {
    SCOPED_TRACE(var);
    const auto list = c.env.find(kClaimList);
    // Commas are put around both the list and the name so that whole names match. With the list
    // "A,B" the search for ",A," runs over ",A,B,", and a name that is merely part of a longer one
    // is not found.
    const bool was_claimed_before =
        list != c.env.end() && ("," + list->second + ",").find(std::string(",") + var + ",") != std::string::npos;
    const bool now_claimed = std::find(claimed.begin(), claimed.end(), var) != claimed.end();
    // Tested first, since a claim wins over the user's value: with the setting on and NVIDIA on
    // Wayland, a user's kForceDmabuf of "0" must end as "1".
    if (now_claimed) {
      EXPECT_EQ(host.env(var), std::optional<std::string>("1"));
    } else if (before.count(var) && !was_claimed_before) {
      EXPECT_EQ(host.env(var), std::optional<std::string>(before.at(var)));
    } else {
      EXPECT_EQ(host.env(var), std::nullopt);
    }
  }
  // With nothing claimed the list must be absent, not an empty string. A stale list would make a
  // later launch take the user's own variables for claims and remove them.
  EXPECT_EQ(host.env(kClaimList), claimed.empty() ? std::nullopt : std::optional<std::string>(join(claimed)));
}

// The common environment for rows that only need the DMA-BUF renderer forced; rows that test other
// values of the variable spell them out.
const std::map<std::string, std::string> kForced = {{kForceDmabuf, "1"}};

}  // namespace

// A WebKit switch from the user makes the plan stand back. The rows mostly use hosts where the
// automatic rules would claim something, so "none" shows that the switch stopped them.
TEST(RendererPlan, UserWebkitSwitchesComeFirst) {
  // Presence is what counts for kForceShm and kDisableCompositing: "0" and the empty string are
  // taken as the user's choice too. The value matters in one combination, compositing really
  // turned off with NVIDIA on Wayland, where the plan still adds NoDmabuf unless the user forces
  // the DMA-BUF renderer. The user's own variable then keeps its value and is not listed as
  // claimed.
  const Case cases[] = {
      {.name = "disabled DMA-BUF renderer", .nvidia = zt::kNvidia550, .env = {{kDisableDmabuf, "1"}},
       .env_override = kDisableDmabuf},
      {.name = "forced shared memory, even as 0", .nvidia = zt::kNvidia550, .session = Session::Wayland,
       .env = {{kForceShm, "0"}}, .env_override = kForceShm},
      {.name = "compositing mode left on (0)", .nvidia = zt::kNvidia550, .session = Session::Wayland,
       .env = {{kDisableCompositing, "0"}}, .env_override = kDisableCompositing},
      {.name = "compositing mode empty", .nvidia = zt::kNvidia550, .session = Session::Wayland,
       .env = {{kDisableCompositing, ""}}, .env_override = kDisableCompositing},
      {.name = "compositing off, NVIDIA on Wayland", .nvidia = zt::kNvidia550, .session = Session::Wayland,
       .env = {{kDisableCompositing, "1"}}, .outcome = "NoDmabuf",
       .reason = "NVIDIA driver loaded (Wayland session, compositing turned off by the environment)",
       .env_override = kDisableCompositing},
      {.name = "compositing off, NVIDIA on X11", .nvidia = zt::kNvidia550, .env = {{kDisableCompositing, "1"}},
       .env_override = kDisableCompositing},
      {.name = "compositing off, NVIDIA on Wayland, forced", .nvidia = zt::kNvidia550, .session = Session::Wayland,
       .env = {{kDisableCompositing, "yes"}, {kForceDmabuf, "1"}}, .env_override = kDisableCompositing},
      {.name = "compositing off without NVIDIA", .session = Session::Wayland, .env = {{kDisableCompositing, "1"}},
       .env_override = kDisableCompositing},
  };
  for (const auto& c : cases) check(c);
}

// The application's own switch for the compositing workaround. It reads as on or off regardless of
// blanks and letter case, and any other text leaves the automatic rules in charge with no override
// reported.
TEST(RendererPlan, CompositingSwitch) {
  // On picks a workaround to fit the host: for NVIDIA on X11, WebKit 2.42 gives NoCompositing,
  // 2.50 gives DmabufShmNoCompositing and 2.54 gives NoDmabuf. Off does not mean no workaround; it
  // drops the compositing part. Driver 550 with 2.50 on X11 thus gets DmabufShm, where the
  // automatic rules would give DmabufShmNoCompositing. The report names the switch even if a later
  // rule, such as the forced renderer, supplies the reason.
  const Case cases[] = {
      {.name = "on: NVIDIA, X11, 2.50", .nvidia = zt::kNvidia550, .env = {{kCompositingSwitch, " Yes "}},
       .outcome = "DmabufShmNoCompositing", .reason = "compositing workaround requested by the environment",
       .env_override = kCompositingSwitch},
      {.name = "on: NVIDIA, X11, 2.54", .nvidia = zt::kNvidia550, .webkit = {2, 54, 0},
       .env = {{kCompositingSwitch, "1"}}, .outcome = "NoDmabuf",
       .reason = "compositing workaround requested by the environment", .env_override = kCompositingSwitch},
      {.name = "on: NVIDIA, X11, 2.42", .nvidia = zt::kNvidia550, .webkit = {2, 42, 5},
       .env = {{kCompositingSwitch, "on"}}, .outcome = "NoCompositing",
       .reason = "compositing workaround requested by the environment", .env_override = kCompositingSwitch},
      {.name = "on: NVIDIA, X11, no GLES", .nvidia = zt::kNvidia550, .appimage = true, .gles = false,
       .env = {{kCompositingSwitch, "true"}}, .outcome = "NoCompositing",
       .reason = "compositing workaround requested by the environment", .env_override = kCompositingSwitch},
      {.name = "on: NVIDIA, Wayland", .nvidia = zt::kNvidia550, .session = Session::Wayland,
       .env = {{kCompositingSwitch, "1"}}, .outcome = "NoDmabufNoCompositing",
       .reason = "compositing workaround requested by the environment", .env_override = kCompositingSwitch},
      {.name = "on: NVIDIA, X11, forced", .nvidia = zt::kNvidia550, .env = {{kCompositingSwitch, "1"}, {kForceDmabuf, "1"}},
       .outcome = "NoCompositing", .reason = "compositing workaround requested by the environment",
       .env_override = kCompositingSwitch},
      {.name = "on: no NVIDIA", .env = {{kCompositingSwitch, "1"}}, .outcome = "NoCompositing",
       .reason = "compositing workaround requested by the environment", .env_override = kCompositingSwitch},
      {.name = "off: no NVIDIA on Wayland", .session = Session::Wayland, .env = {{kCompositingSwitch, "off"}},
       .outcome = "ShmBuffers", .reason = "Wayland session", .env_override = kCompositingSwitch},
      {.name = "off: no NVIDIA on X11", .env = {{kCompositingSwitch, "0"}}, .env_override = kCompositingSwitch},
      {.name = "off: NVIDIA without GLES", .nvidia = zt::kNvidia550, .appimage = true, .gles = false,
       .env = {{kCompositingSwitch, "no"}}, .outcome = "NoDmabuf",
       .reason = "NVIDIA driver loaded; AppImage without a usable GLES library", .env_override = kCompositingSwitch},
      {.name = "off: NVIDIA on Wayland", .nvidia = zt::kNvidia550, .webkit = {2, 56, 0}, .session = Session::Wayland,
       .env = {{kCompositingSwitch, "false"}}, .outcome = "NoDmabuf",
       .reason = "NVIDIA driver loaded (Wayland session)", .env_override = kCompositingSwitch},
      {.name = "off: NVIDIA on X11, 2.42", .nvidia = zt::kNvidia610, .webkit = {2, 42, 0},
       .env = {{kCompositingSwitch, "0"}}, .outcome = "NoDmabuf", .reason = "NVIDIA driver loaded (no Wayland session)",
       .env_override = kCompositingSwitch},
      {.name = "off: NVIDIA on X11, old driver still gets the GL-sink choice", .nvidia = zt::kNvidia550,
       .env = {{kCompositingSwitch, "0"}}, .outcome = "DmabufShm",
       .reason = "NVIDIA driver loaded (no Wayland session)", .env_override = kCompositingSwitch},
      {.name = "off: NVIDIA, AppImage on X11", .nvidia = zt::kNvidia550, .appimage = true,
       .env = {{kCompositingSwitch, "0"}}, .outcome = "DmabufShmNoGlSink",
       .reason = "NVIDIA driver loaded (AppImage on X11)", .env_override = kCompositingSwitch},
      {.name = "off but forced: the forced rule decides", .session = Session::Wayland,
       .env = {{kCompositingSwitch, "0"}, {kForceDmabuf, "1"}}, .outcome = "gpu",
       .reason = "DMA-BUF renderer requested by the environment (Wayland session)", .env_override = kCompositingSwitch},
      {.name = "unrecognised value changes nothing", .nvidia = zt::kNvidia550, .env = {{kCompositingSwitch, "maybe"}},
       .outcome = "DmabufShmNoCompositing", .reason = "NVIDIA driver loaded (no Wayland session)"},
  };
  for (const auto& c : cases) check(c);
}

// The user's request for the DMA-BUF renderer goes ahead of the application's setting, but not of
// a missing GLES library or an earlier crash on Wayland.
TEST(RendererPlan, ForcedDmabufRenderer) {
  // The order of the checks shows in the rows. The one without GLES runs on X11 and still gets
  // NoDmabuf, so the library is checked before the session; X11 with GLES then needs no claim. An
  // empty value forces, while one that begins with "0" does not, so "0x" falls through to the
  // automatic rules and reports no override. The GPU outcome claims nothing, because the user has
  // already set the variable.
  const Case cases[] = {
      {.name = "without GLES", .appimage = true, .gles = false, .env = kForced, .outcome = "NoDmabuf",
       .reason = "AppImage without a usable GLES library", .env_override = kForceDmabuf},
      {.name = "on X11", .nvidia = zt::kNvidia550, .env = kForced, .env_override = kForceDmabuf},
      {.name = "crashed on Wayland", .session = Session::Wayland, .crashed = true, .env = {{kForceDmabuf, ""}},
       .outcome = "NoDmabuf", .reason = "GPU rendering crashed at launch on this host before",
       .env_override = kForceDmabuf},
      {.name = "on Wayland, whatever the setting", .setting = GpuRendering::Off, .nvidia = zt::kNvidia550,
       .session = Session::Wayland, .env = {{kForceDmabuf, "yes"}}, .outcome = "gpu",
       .reason = "DMA-BUF renderer requested by the environment (Wayland session)", .env_override = kForceDmabuf},
      {.name = "a value beginning with 0 is not forcing", .session = Session::Wayland, .env = {{kForceDmabuf, "0x"}},
       .outcome = "ShmBuffers", .reason = "Wayland session"},
  };
  for (const auto& c : cases) check(c);
}

// The explicit setting, with no overriding variable. A missing GLES library beats both values, and
// the reason then names the library instead of the setting.
TEST(RendererPlan, SettingOnOrOff) {
  // On is not unconditional. An NVIDIA driver below 610 on X11 is held off with WebKit 2.50 and
  // 2.54, yet takes the GPU path with 2.42. An earlier crash blocks Wayland, while the X11 row
  // with driver 610 ignores it. The GPU path claims kForceDmabuf where NVIDIA is loaded and
  // nothing otherwise. Off goes by WebKit version and session: on X11 without NVIDIA, 2.42 gives
  // NoDmabuf and 2.50 gives ShmNoCompositing.
  const Case cases[] = {
      {.name = "on without GLES", .setting = GpuRendering::On, .appimage = true, .gles = false, .outcome = "NoDmabuf",
       .reason = "AppImage without a usable GLES library"},
      {.name = "off without GLES, NVIDIA", .setting = GpuRendering::Off, .nvidia = zt::kNvidia610, .appimage = true,
       .gles = false, .outcome = "NoDmabuf", .reason = "NVIDIA driver loaded; AppImage without a usable GLES library"},
      {.name = "off on Wayland", .setting = GpuRendering::Off, .webkit = {2, 60, 0}, .session = Session::Wayland,
       .outcome = "NoDmabuf", .reason = "GPU rendering off (setting)"},
      {.name = "off with WebKit 2.42", .setting = GpuRendering::Off, .webkit = {2, 42, 0}, .outcome = "NoDmabuf",
       .reason = "GPU rendering off (setting)"},
      {.name = "off on X11 without NVIDIA", .setting = GpuRendering::Off, .outcome = "ShmNoCompositing",
       .reason = "GPU rendering off (setting)"},
      {.name = "off, NVIDIA, X11, 2.54", .setting = GpuRendering::Off, .nvidia = zt::kNvidia610, .webkit = {2, 54, 0},
       .outcome = "NoDmabuf", .reason = "GPU rendering off (setting)"},
      {.name = "off, NVIDIA, X11, 2.50", .setting = GpuRendering::Off, .nvidia = zt::kNvidia610,
       .outcome = "DmabufShmNoCompositing", .reason = "GPU rendering off (setting)"},
      {.name = "on, crashed on Wayland", .setting = GpuRendering::On, .session = Session::Wayland, .crashed = true,
       .outcome = "NoDmabuf", .reason = "GPU rendering crashed at launch on this host before"},
      {.name = "on without NVIDIA", .setting = GpuRendering::On, .outcome = "gpu", .reason = "GPU rendering on (setting)"},
      {.name = "on, NVIDIA on Wayland claims the DMA-BUF renderer, over a user's 0", .setting = GpuRendering::On,
       .nvidia = zt::kNvidia550, .session = Session::Wayland, .env = {{kForceDmabuf, "0"}}, .outcome = "gpu",
       .reason = "GPU rendering on (setting)", .gpu_claims = {kForceDmabuf}},
      {.name = "on, NVIDIA, X11, 2.42", .setting = GpuRendering::On, .nvidia = zt::kNvidia550, .webkit = {2, 42, 0},
       .outcome = "gpu", .reason = "GPU rendering on (setting)", .gpu_claims = {kForceDmabuf}},
      {.name = "on, NVIDIA 610 on X11, crash not consulted", .setting = GpuRendering::On, .nvidia = zt::kNvidia610,
       .crashed = true, .outcome = "DmabufShm", .reason = "GPU rendering on (setting)"},
      {.name = "on, NVIDIA 610, AppImage on X11", .setting = GpuRendering::On, .nvidia = zt::kNvidia610,
       .appimage = true, .outcome = "DmabufShmNoGlSink", .reason = "GPU rendering on (setting)"},
      {.name = "on, NVIDIA 550 on X11, 2.50", .setting = GpuRendering::On, .nvidia = zt::kNvidia550,
       .outcome = "DmabufShmNoCompositing",
       .reason = "GPU rendering on (setting), held off: NVIDIA drivers before 610 leak with compositing on X11"},
      {.name = "on, NVIDIA 550 on X11, 2.54", .setting = GpuRendering::On, .nvidia = zt::kNvidia550,
       .webkit = {2, 54, 3}, .outcome = "NoDmabuf",
       .reason = "GPU rendering on (setting), held off: NVIDIA drivers before 610 leak with compositing on X11"},
  };
  for (const auto& c : cases) check(c);
}

// The rules when neither the user nor the setting decides. Rows come in pairs on either side of a
// limit, so a change to a comparison shows as one failing row.
TEST(RendererPlan, Automatic) {
  // The limits are 2.44 for shared memory on Wayland (2.43.9 still gets NoDmabuf), 2.54.2 for the
  // GPU path with NVIDIA on Wayland, and driver 610 for keeping compositing on X11. A driver
  // without a readable version is treated like one below 610. For an AppImage on X11, a user's
  // kDisableGlSink, even "0", keeps the plan from claiming it, but the same variable listed in
  // kClaimList is claimed afresh. An inherited kDisableDmabuf must be released before the rules
  // run, or it would look like the user's switch.
  const Case cases[] = {
      // Without NVIDIA.
      {.name = "no GLES", .appimage = true, .gles = false, .outcome = "NoDmabuf",
       .reason = "AppImage without a usable GLES library"},
      {.name = "X11: WebKit defaults"},
      {.name = "Wayland, bundled WebKit", .session = Session::Wayland, .appimage = true, .outcome = "NoDmabuf",
       .reason = "Wayland session"},
      {.name = "Wayland, host WebKit of an AppImage", .session = Session::Wayland,
       .env = {{"APPIMAGE", "/a"}, {"ZELVO_APPIMAGE_WEBKIT_MODE", "host"}}, .outcome = "ShmBuffers",
       .reason = "Wayland session"},
      {.name = "Wayland, 2.44", .webkit = {2, 44, 0}, .session = Session::Wayland, .outcome = "ShmBuffers",
       .reason = "Wayland session"},
      {.name = "Wayland, 2.43", .webkit = {2, 43, 9}, .session = Session::Wayland, .outcome = "NoDmabuf",
       .reason = "Wayland session"},
      // NVIDIA on Wayland.
      {.name = "NVIDIA Wayland, no GLES", .nvidia = zt::kNvidia610, .webkit = {2, 56, 0}, .session = Session::Wayland,
       .appimage = true, .gles = false, .outcome = "NoDmabuf",
       .reason = "NVIDIA driver loaded; AppImage without a usable GLES library"},
      {.name = "NVIDIA Wayland, 2.54.1", .nvidia = zt::kNvidia610, .webkit = {2, 54, 1}, .session = Session::Wayland,
       .outcome = "NoDmabuf", .reason = "NVIDIA driver loaded (Wayland session)"},
      {.name = "NVIDIA Wayland, 2.54.2, crashed", .nvidia = zt::kNvidia550, .webkit = {2, 54, 2},
       .session = Session::Wayland, .crashed = true, .outcome = "NoDmabuf",
       .reason = "GPU rendering crashed at launch on this host before"},
      {.name = "NVIDIA Wayland, 2.54.2: GPU path, earlier claims removed", .nvidia = zt::kNvidia550,
       .webkit = {2, 54, 2}, .session = Session::Wayland,
       .env = {{kDisableDmabuf, "1"}, {kDisableCompositing, "1"},
               {kClaimList, std::string(kDisableDmabuf) + "," + kDisableCompositing}},
       .outcome = "gpu", .reason = "NVIDIA driver loaded (Wayland session, WebKitGTK 2.54.2+)"},
      {.name = "NVIDIA Wayland, 3.0", .nvidia = zt::kNvidia550, .webkit = {3, 0, 0}, .session = Session::Wayland,
       .outcome = "gpu", .reason = "NVIDIA driver loaded (Wayland session, WebKitGTK 2.54.2+)"},
      // NVIDIA on X11.
      {.name = "NVIDIA X11, no GLES", .nvidia = zt::kNvidia610, .appimage = true, .gles = false, .outcome = "NoDmabuf",
       .reason = "NVIDIA driver loaded; AppImage without a usable GLES library"},
      {.name = "NVIDIA X11, 2.42", .nvidia = zt::kNvidia610, .webkit = {2, 42, 0}, .outcome = "NoDmabuf",
       .reason = "NVIDIA driver loaded (no Wayland session)"},
      {.name = "NVIDIA 610 X11", .nvidia = zt::kNvidia610, .outcome = "DmabufShm",
       .reason = "NVIDIA driver loaded (no Wayland session)"},
      {.name = "NVIDIA 610, AppImage on X11", .nvidia = zt::kNvidia610, .appimage = true,
       .outcome = "DmabufShmNoGlSink", .reason = "NVIDIA driver loaded (AppImage on X11)"},
      {.name = "NVIDIA 610, AppImage on X11, the user's GL-sink switch", .nvidia = zt::kNvidia610, .appimage = true,
       .env = {{kDisableGlSink, "0"}}, .outcome = "DmabufShm", .reason = "NVIDIA driver loaded (AppImage on X11)"},
      {.name = "NVIDIA 610, AppImage on X11, GL-sink switch claimed before", .nvidia = zt::kNvidia610,
       .appimage = true, .env = {{kDisableGlSink, "1"}, {kClaimList, kDisableGlSink}},
       .outcome = "DmabufShmNoGlSink", .reason = "NVIDIA driver loaded (AppImage on X11)"},
      {.name = "NVIDIA 550, X11, 2.50", .nvidia = zt::kNvidia550, .outcome = "DmabufShmNoCompositing",
       .reason = "NVIDIA driver loaded (no Wayland session)"},
      {.name = "NVIDIA 550, X11, 2.54", .nvidia = zt::kNvidia550, .webkit = {2, 54, 0}, .outcome = "NoDmabuf",
       .reason = "NVIDIA driver loaded (no Wayland session)"},
      {.name = "NVIDIA without a version, X11", .nvidia = "garbage\n", .outcome = "DmabufShmNoCompositing",
       .reason = "NVIDIA driver loaded (no Wayland session)"},
      // A relaunch inherits what it claimed: not the user's, decided again.
      {.name = "inherited claim is released", .env = {{kDisableDmabuf, "1"}, {kClaimList, kDisableDmabuf}}},
  };
  for (const auto& c : cases) check(c);
}

// Spells out the usual NVIDIA case without check(), whose expectations are built from the same
// constants as the plan. The WebKit version is left to the fake host.
TEST(RendererPlan, NvidiaX11ExampleSetsTheThreeVariables) {
  zt::FakeRendererHost host;
  host.nvidia = zt::kNvidia550;
  host.vars = {{"DISPLAY", ":0"}};
  host.path_sockets = {"/tmp/.X11-unix/X0"};
  RendererContext context;
  const auto report = configure_renderer(GpuRendering::Auto, context, host);
  ASSERT_TRUE(report.workaround);
  EXPECT_EQ(report.workaround->reason, "NVIDIA driver loaded (no Wayland session)");
  EXPECT_EQ(report.nvidia_driver_major, 550u);
  // Indexing adds an empty entry for a missing name, so a variable the plan did not set fails the
  // comparison with "1" and does not throw.
  EXPECT_EQ(host.vars[kForceShm], "1");
  EXPECT_EQ(host.vars[kForceDmabuf], "1");
  EXPECT_EQ(host.vars[kDisableCompositing], "1");
  // The names are literals here, so a changed constant or a changed order fails this test while
  // the tables would follow along.
  EXPECT_EQ(host.vars[kClaimList],
            "WEBKIT_DMABUF_RENDERER_FORCE_SHM,WEBKIT_FORCE_DMABUF_RENDERER,WEBKIT_DISABLE_COMPOSITING_MODE");
  EXPECT_TRUE(context.notices.empty());
}

// Pins the variables of each workaround and their order, which the tables take from variables()
// and so cannot check. The order is that of the claim list, so {kForceDmabuf, kForceShm} would
// fail for DmabufShm.
TEST(RendererPlan, WorkaroundGroups) {
  const std::pair<RendererWorkaround, std::vector<std::string>> groups[] = {
      {RendererWorkaround::ShmBuffers, {kForceShm}},
      {RendererWorkaround::DmabufShm, {kForceShm, kForceDmabuf}},
      {RendererWorkaround::DmabufShmNoGlSink, {kForceShm, kForceDmabuf, kDisableGlSink}},
      {RendererWorkaround::DmabufShmNoCompositing, {kForceShm, kForceDmabuf, kDisableCompositing}},
      {RendererWorkaround::ShmNoCompositing, {kForceShm, kDisableCompositing}},
      {RendererWorkaround::NoDmabufNoCompositing, {kDisableDmabuf, kDisableCompositing}},
      {RendererWorkaround::NoDmabuf, {kDisableDmabuf}},
      {RendererWorkaround::NoCompositing, {kDisableCompositing}},
  };
  for (const auto& [group, names] : groups) {
    const auto vars = variables(group);
    EXPECT_EQ(std::vector<std::string>(vars.begin(), vars.end()), names) << name(group);
  }
}

// Goes through the marker file in place of a preset flag. Driver 550 with WebKit 2.54.2 on Wayland
// would otherwise take the GPU path, so a workaround here can only come from the marker.
TEST(RendererPlan, CrashMarkerOfThisHostKeepsWaylandOffTheGpuPath) {
  zt::TempDir dir;
  zt::FakeRendererHost host;
  host.nvidia = zt::kNvidia550;
  host.webkit = {2, 54, 2};
  host.vars = {{"XDG_RUNTIME_DIR", "/run/user/1000"}};
  host.path_sockets = {"/run/user/1000/wayland-0"};
  // Must equal what the plan works out from the fake host: driver line, WebKit version and
  // session. If one part differed, the marker would count as another host's and be deleted on the
  // first run.
  gpu_rendering::HostFacts facts{
      "NVRM version: NVIDIA UNIX x86_64 Kernel Module  550.54.14  Thu Feb 22 01:44:30 UTC 2024", {2, 54, 2}, true};
  ASSERT_TRUE(gpu_rendering::record_gpu_rendering_unsafe(dir.path(), facts).ok());

  RendererContext context;
  // Gives the plan a folder in which to look for the marker; crashed starts out false and is
  // filled in by the plan.
  context.config_dir = dir.path();
  auto report = configure_renderer(GpuRendering::Auto, context, host);
  EXPECT_TRUE(context.crashed);
  ASSERT_TRUE(report.workaround);
  EXPECT_EQ(report.workaround->reason, "GPU rendering crashed at launch on this host before");
  EXPECT_TRUE(context.notices.empty());

  // A newer WebKit is another host: the marker goes, the GPU path comes back.
  host.webkit = {2, 56, 0};
  // A new context, because the first one already has crashed set. The host is kept, so the second
  // plan also starts with the variables the first one claimed and has to release them, as a
  // relaunched process would.
  RendererContext next;
  next.config_dir = dir.path();
  report = configure_renderer(GpuRendering::Auto, next, host);
  EXPECT_FALSE(next.crashed);
  EXPECT_TRUE(report.gpu_reason);
  ASSERT_EQ(next.notices.size(), 1u);
  // Names just the part that changed; the driver line and the session are equal and left out.
  EXPECT_EQ(next.notices[0], "GPU rendering fallback flag cleared: webkit=2.54.2 -> webkit=2.56.0");
  EXPECT_FALSE(std::filesystem::exists(dir / gpu_rendering::kUnsafeMarkerFile));
}
