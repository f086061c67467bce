#pragma once
// How WebKitGTK renders, chosen before any GTK, GDK or WebKit object exists.
//
// WebKitGTK reads its renderer switches from the environment when it starts.
// Some hosts crash or leak on its default GPU path (NVIDIA drivers, Wayland
// sessions, a portable bundle without a usable GLES library, old WebKitGTK
// releases). `configure_renderer` probes the host, reads the user's setting
// and the crash flag, respects WebKit variables the user set, and then either
// sets a fixed group of WebKit variables to "1" for this process (children
// and relaunches inherit them) or leaves WebKit to its defaults.
//
// The variables this program set are listed in
// ZELVO_WEBKIT_RENDERER_WORKAROUND, so that a relaunched instance, which
// inherits them, tells its own settings from the user's and decides again.
//
// Remove a group once the WebKitGTK releases the shell supports no longer
// need it on the hosts it names.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gpu_rendering/gpu_rendering.hpp"

namespace zelvo::linux_webkit {

using gpu_rendering::GpuRendering;
using gpu_rendering::WebkitVersion;

inline constexpr const char* kDisableDmabuf = "WEBKIT_DISABLE_DMABUF_RENDERER";
inline constexpr const char* kForceShm = "WEBKIT_DMABUF_RENDERER_FORCE_SHM";
inline constexpr const char* kDisableCompositing = "WEBKIT_DISABLE_COMPOSITING_MODE";
inline constexpr const char* kForceDmabuf = "WEBKIT_FORCE_DMABUF_RENDERER";
inline constexpr const char* kDisableGlSink = "WEBKIT_GST_DISABLE_GL_SINK";
inline constexpr const char* kClaimList = "ZELVO_WEBKIT_RENDERER_WORKAROUND";
inline constexpr const char* kCompositingSwitch = "ZELVO_WEBKIT_DISABLE_COMPOSITING";
inline constexpr const char* kNvidiaVersionFile = "/proc/driver/nvidia/version";

// The groups of WebKit variables the plan can set to "1".
enum class RendererWorkaround {
  ShmBuffers,
  DmabufShm,
  DmabufShmNoGlSink,
  DmabufShmNoCompositing,
  ShmNoCompositing,
  NoDmabufNoCompositing,
  NoDmabuf,
  NoCompositing,
};

// The group's variables in the order they are set and listed.
std::span<const char* const> variables(RendererWorkaround workaround);
std::string_view name(RendererWorkaround workaround);

// What the host tells the plan. The real host reads the process
// environment and probes the machine; tests give their own.
class RendererHost {
 public:
  virtual ~RendererHost() = default;
  // A variable's raw value; none when absent.
  virtual std::optional<std::string> env(std::string_view name) const = 0;
  virtual void set_env(const std::string& name, const std::string& value) = 0;
  virtual void unset_env(const std::string& name) = 0;
  // Whether OpenGL ES 2 (util::kGlesLibraries) loads (with lazy binding;
  // closed again).
  virtual bool gles_library_loads() = 0;
  virtual WebkitVersion webkit_version() = 0;
  // The NVIDIA driver's version file: none when it does not exist; an
  // existing file that cannot be read is empty text.
  virtual std::optional<std::string> nvidia_version_file() = 0;
  // Whether a local stream socket connects to `path` (a file system path,
  // or with `abstract` a name in the abstract socket namespace).
  virtual bool socket_connects(const std::string& path, bool abstract) = 0;
};

// The process itself: getenv/setenv, dlopen, the NVIDIA file, real sockets.
// Its environment changes are only safe while the process has one thread.
class ProcessRendererHost : public RendererHost {
 public:
  // `webkit_version` is asked of WebKitGTK by the caller, so that this
  // module needs no WebKit headers.
  explicit ProcessRendererHost(WebkitVersion webkit_version) : webkit_(webkit_version) {}
  std::optional<std::string> env(std::string_view name) const override;
  void set_env(const std::string& name, const std::string& value) override;
  void unset_env(const std::string& name) override;
  bool gles_library_loads() override;
  WebkitVersion webkit_version() override { return webkit_; }
  std::optional<std::string> nvidia_version_file() override;
  bool socket_connects(const std::string& path, bool abstract) override;

 private:
  WebkitVersion webkit_;
};

// Input and output of `configure_renderer`.
struct RendererContext {
  std::optional<std::filesystem::path> config_dir;
  // In: whether ZELVO_GPU_FALLBACK was present. Out: also set when the crash
  // marker matches this host.
  bool crashed = false;
  // Appended to; logged by start-up and by the supervisor.
  std::vector<std::string> notices;
};

struct Workaround {
  std::vector<std::string> variables;
  std::string reason;
};

struct RendererReport {
  // Absent without the NVIDIA version file; 0 when no version was found.
  std::optional<std::uint32_t> nvidia_driver_major;
  std::optional<Workaround> workaround;
  // Present when WebKit keeps its GPU path.
  std::optional<std::string> gpu_reason;
  // The first WebKit override the user set.
  std::optional<std::string> env_override;
  WebkitVersion webkit_version{};
  bool wayland_session = false;
};

// The plan for this process: probes, the crash-marker check, the decision
// and its environment changes. Never fails.
RendererReport configure_renderer(GpuRendering setting, RendererContext& context, RendererHost& host);

// --- the pieces, for start-up, the supervisor and the tests ---

// GDK's backend choice from GDK_BACKEND (or "*") and the two probes.
bool session_is_wayland(std::string_view gdk_backend, bool wayland_available, bool x11_available);
bool wayland_available(RendererHost& host);
bool x11_available(RendererHost& host);

// Whether `name` is an item of ZELVO_WEBKIT_RENDERER_WORKAROUND.
bool claimed_by_this_app(const RendererHost& host, std::string_view name);
// Sets exactly `names` to "1" and lists them; earlier claims not among them
// are removed. An empty list releases every claim.
void claim(RendererHost& host, const std::vector<std::string>& names);

// "1", "on", "yes", "true" → true; "0", "no", "off", "false" → false;
// anything else (also empty) → none. Trimmed, ASCII case ignored.
std::optional<bool> compositing_setting(std::string_view value);

// The driver major of the first "NVRM version:" line; 0 when none is found.
std::uint32_t nvidia_driver_major(std::string_view version_file);
// The first line of the file, trimmed; none when empty.
std::optional<std::string> first_line_trimmed(std::string_view version_file);
// The first line of the real NVIDIA version file; none without one.
std::optional<std::string> nvidia_driver_version_line();

// What the decision rules look at.
struct PlanInputs {
  GpuRendering setting = GpuRendering::Auto;
  bool usable_gles = true;
  bool portable_webkit = false;
  WebkitVersion webkit{};
  bool nvidia = false;
  std::uint32_t driver_major = 0;
  bool wayland_session = false;
  bool crashed = false;
  bool disable_dmabuf_user_set = false;
  bool force_shm_user_set = false;
  // The value of WEBKIT_DISABLE_COMPOSITING_MODE when the user set it.
  std::optional<std::string> disable_compositing_user_value;
  std::optional<bool> compositing_switch;
  // WEBKIT_FORCE_DMABUF_RENDERER user-set with a value that is empty or does
  // not begin with "0".
  bool forced = false;
  // WEBKIT_GST_DISABLE_GL_SINK absent or claimed by this program.
  bool gl_sink_free = true;
};

struct RendererDecision {
  enum class Kind { NoChange, GpuPath, Workaround };
  Kind kind = Kind::NoChange;
  RendererWorkaround workaround = RendererWorkaround::NoDmabuf;
  std::string reason;
  // GPU path only: WEBKIT_FORCE_DMABUF_RENDERER is claimed.
  bool claim_force_dmabuf = false;
};

// The decision rules, first match wins (pure).
RendererDecision rendering_plan(const PlanInputs& in);

}  // namespace zelvo::linux_webkit
