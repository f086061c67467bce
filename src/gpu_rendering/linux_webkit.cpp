/*
 * Chooses which WebKit renderer variables this process runs with. configure_renderer probes the
 * host and compares the crash marker, gathers everything into PlanInputs and hands that to
 * rendering_plan, which touches neither the environment nor the disk. The resulting decision is
 * applied through claim(), which also records the names it set in kClaimList. That list is the
 * state shared with a relaunched instance: user_set() subtracts it from the environment, so the
 * user's variables must be read before claim() rewrites both.
 */
#include "gpu_rendering/linux_webkit.hpp"

#include <dlfcn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "util/private_file.hpp"
#include "util/runtime_libraries.hpp"
#include "util/text.hpp"
#include "util/unique_fd.hpp"

namespace zelvo::linux_webkit {

namespace {

using Kind = RendererDecision::Kind;
using W = RendererWorkaround;

// Each group keeps the order in which claim() sets and lists its names. The arrays have static
// storage, so the spans that variables() hands out stay valid for the whole run.
constexpr std::array<const char*, 1> kShmBuffers = {kForceShm};
constexpr std::array<const char*, 2> kDmabufShm = {kForceShm, kForceDmabuf};
constexpr std::array<const char*, 3> kDmabufShmNoGlSink = {kForceShm, kForceDmabuf, kDisableGlSink};
constexpr std::array<const char*, 3> kDmabufShmNoCompositing = {kForceShm, kForceDmabuf, kDisableCompositing};
constexpr std::array<const char*, 2> kShmNoCompositing = {kForceShm, kDisableCompositing};
constexpr std::array<const char*, 2> kNoDmabufNoCompositing = {kDisableDmabuf, kDisableCompositing};
constexpr std::array<const char*, 1> kNoDmabuf = {kDisableDmabuf};
constexpr std::array<const char*, 1> kNoCompositing = {kDisableCompositing};

// These texts only explain a decision: they end up as the reason of the reported workaround or as
// gpu_reason, and no rule here branches on them.
constexpr const char* kReasonNvidiaNoGles = "NVIDIA driver loaded; AppImage without a usable GLES library";
constexpr const char* kReasonWayland = "Wayland session";
constexpr const char* kReasonNoGles = "AppImage without a usable GLES library";
constexpr const char* kReasonNvidiaX11 = "NVIDIA driver loaded (no Wayland session)";
constexpr const char* kReasonNvidiaAppImageX11 = "NVIDIA driver loaded (AppImage on X11)";
constexpr const char* kReasonNvidiaNewWayland = "NVIDIA driver loaded (Wayland session, WebKitGTK 2.54.2+)";
constexpr const char* kReasonCrashed = "GPU rendering crashed at launch on this host before";
constexpr const char* kReasonNvidiaWayland = "NVIDIA driver loaded (Wayland session)";
constexpr const char* kReasonSettingOn = "GPU rendering on (setting)";
constexpr const char* kReasonSettingOnHeldOff =
    "GPU rendering on (setting), held off: NVIDIA drivers before 610 leak with compositing on X11";
constexpr const char* kReasonSettingOff = "GPU rendering off (setting)";
constexpr const char* kReasonForcedWayland = "DMA-BUF renderer requested by the environment (Wayland session)";
constexpr const char* kReasonCompositingSwitch = "compositing workaround requested by the environment";
constexpr const char* kReasonNvidiaWaylandNoCompositing =
    "NVIDIA driver loaded (Wayland session, compositing turned off by the environment)";

bool at_least(const WebkitVersion& v, std::uint32_t major, std::uint32_t minor, std::uint32_t micro = 0) {
  if (v[0] != major) return v[0] > major;
  if (v[1] != minor) return v[1] > minor;
  return v[2] >= micro;
}

RendererDecision no_change() { return {}; }
// The workaround field is only a filler here; configure_renderer does not read it for the GpuPath
// kind.
RendererDecision gpu_path(std::string reason, bool claim_force_dmabuf = false) {
  return {Kind::GpuPath, W::NoDmabuf, std::move(reason), claim_force_dmabuf};
}
RendererDecision use(W workaround, std::string reason) { return {Kind::Workaround, workaround, std::move(reason), false}; }

// An absent variable gives no items, but an empty value gives one empty item and "a,,b" gives
// three, so callers have to cope with empty names.
std::vector<std::string> split_claim_list(const RendererHost& host) {
  std::vector<std::string> items;
  const auto raw = host.env(kClaimList);
  if (!raw) return items;
  const std::string list = util::lossy_utf8(*raw);
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = list.find(',', start);
    items.push_back(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return items;
}

// Presence counts, not the value: a variable the user set to empty text is still user-set. One
// inherited from an earlier instance of this program is filtered out through the claim list.
bool user_set(const RendererHost& host, std::string_view name) {
  return host.env(name).has_value() && !claimed_by_this_app(host, name);
}

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

// "550.54.14": two or more all-digit parts; the number before the first ".".
std::optional<std::uint32_t> driver_version_word(std::string_view word) {
  // "550.54.14" gives 550. "x86_64" fails the digit check, "550." fails on its empty last part,
  // and a lone "610" has too few parts, so plain numbers elsewhere on the line are not taken for a
  // version.
  std::size_t parts = 0;
  std::size_t start = 0;
  for (;;) {
    const std::size_t dot = word.find('.', start);
    const std::string_view part = word.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (!all_digits(part)) return std::nullopt;
    ++parts;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  if (parts < 2) return std::nullopt;
  const std::string_view first = word.substr(0, word.find('.'));
  std::uint32_t value = 0;
  const auto [ptr, ec] = std::from_chars(first.data(), first.data() + first.size(), value);
  // A first part too large for 32 bits is reported by from_chars as an error and counts as no
  // version.
  if (ec != std::errc() || ptr != first.data() + first.size()) return std::nullopt;
  return value;
}

bool connect_unix(const std::string& path, bool abstract) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path holds 108 bytes; an abstract name also spends one on its
  // leading NUL.
  const std::size_t limit = sizeof(addr.sun_path) - 1;
  // With sun_path at 108 bytes the limit is 107, which leaves one byte for the closing NUL of a
  // path or the leading NUL of an abstract name. An embedded NUL would cut a path short, so it is
  // refused.
  if (path.empty() || path.size() > limit || path.find('\0') != std::string::npos) return false;
  std::size_t offset = abstract ? 1 : 0;
  std::memcpy(addr.sun_path + offset, path.data(), path.size());
  // The length of an abstract name must be exact, because further zero bytes would become part of
  // the name. A file system path counts its closing NUL instead, which the zeroed addr already
  // provides.
  const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size() + (abstract ? 0 : 1));
  const util::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd) return false;
  int rc;
  do {
    rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), len);
  } while (rc != 0 && errno == EINTR);
  return rc == 0;
}

// Asks in the same order in which rendering_plan weighs the switches, so the name reported is the
// one with the highest priority. kCompositingSwitch is not checked against the claim list, since
// no group contains it; a value that compositing_setting() does not understand is passed over.
std::optional<std::string> override_name(const RendererHost& host) {
  if (user_set(host, kDisableDmabuf)) return kDisableDmabuf;
  if (user_set(host, kForceShm)) return kForceShm;
  if (user_set(host, kDisableCompositing)) return kDisableCompositing;
  if (auto v = host.env(kCompositingSwitch); v && compositing_setting(util::lossy_utf8(*v)).has_value())
    return kCompositingSwitch;
  if (user_set(host, kForceDmabuf)) {
    const std::string v = *host.env(kForceDmabuf);
    if (v.empty() || v.front() != '0') return kForceDmabuf;
  }
  return std::nullopt;
}

// Rule 11 a: the automatic choice without an NVIDIA driver.
RendererDecision auto_without_nvidia(const PlanInputs& in) {
  // configure_renderer clears usable_gles only for a portable bundle, hence the AppImage wording
  // of the reason.
  if (!in.usable_gles) return use(W::NoDmabuf, kReasonNoGles);
  if (!in.wayland_session) return no_change();
  if (in.portable_webkit) return use(W::NoDmabuf, kReasonWayland);
  // Outside a bundle, WebKit 2.44 and later keeps the DMA-BUF renderer but with shared-memory
  // buffers; 2.42, for example, loses that renderer altogether.
  return use(at_least(in.webkit, 2, 44) ? W::ShmBuffers : W::NoDmabuf, kReasonWayland);
}

// The DMA-BUF renderer on shared memory; the bundle's own WebKit also loses
// its GStreamer GL sink unless the user decided about it.
W gl_sink_choice(const PlanInputs& in) {
  return in.portable_webkit && in.gl_sink_free ? W::DmabufShmNoGlSink : W::DmabufShm;
}

}  // namespace

std::span<const char* const> variables(RendererWorkaround workaround) {
  switch (workaround) {
    case W::ShmBuffers: return kShmBuffers;
    case W::DmabufShm: return kDmabufShm;
    case W::DmabufShmNoGlSink: return kDmabufShmNoGlSink;
    case W::DmabufShmNoCompositing: return kDmabufShmNoCompositing;
    case W::ShmNoCompositing: return kShmNoCompositing;
    case W::NoDmabufNoCompositing: return kNoDmabufNoCompositing;
    case W::NoDmabuf: return kNoDmabuf;
    case W::NoCompositing: return kNoCompositing;
  }
  // Reached only by a value outside the enumeration; the empty span would make claim() release
  // everything.
  return {};
}

std::string_view name(RendererWorkaround workaround) {
  switch (workaround) {
    case W::ShmBuffers: return "ShmBuffers";
    case W::DmabufShm: return "DmabufShm";
    case W::DmabufShmNoGlSink: return "DmabufShmNoGlSink";
    case W::DmabufShmNoCompositing: return "DmabufShmNoCompositing";
    case W::ShmNoCompositing: return "ShmNoCompositing";
    case W::NoDmabufNoCompositing: return "NoDmabufNoCompositing";
    case W::NoDmabuf: return "NoDmabuf";
    case W::NoCompositing: return "NoCompositing";
  }
  return "";
}

// --- the process as host ---

std::optional<std::string> ProcessRendererHost::env(std::string_view name) const {
  // The view need not end in a NUL, so it is copied for getenv. The result is copied as well,
  // because a later setenv or unsetenv may invalidate the pointer.
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

void ProcessRendererHost::set_env(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ProcessRendererHost::unset_env(const std::string& name) {
  // A name with "=" is refused by unsetenv and stays; it was never a WebKit
  // variable this program set.
  ::unsetenv(name.c_str());
}

bool ProcessRendererHost::gles_library_loads() {
  // One loadable name is enough; the remaining candidates are not tried.
  for (const char* name : util::sonames(util::kGlesLibraries)) {
    if (void* handle = ::dlopen(name, RTLD_LAZY | RTLD_LOCAL)) {
      ::dlclose(handle);
      return true;
    }
  }
  return false;
}

std::optional<std::string> ProcessRendererHost::nvidia_version_file() {
  auto read = util::read_file_if_present(kNvidiaVersionFile);
  // A failed read gives empty text rather than none, so configure_renderer still treats the host
  // as NVIDIA. The driver major is then 0, which falls under the rules for drivers before 610.
  if (!read) return std::string();
  return *read;
}

bool ProcessRendererHost::socket_connects(const std::string& path, bool abstract) { return connect_unix(path, abstract); }

// --- probes ---

bool session_is_wayland(std::string_view gdk_backend, bool wayland, bool x11) {
  bool remembered = false;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = gdk_backend.find(',', start);
    const std::string_view item =
        gdk_backend.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    // The wildcard prefers Wayland when both are reachable. When neither is, the walk goes on to
    // later items.
    if (item == "*") {
      if (wayland || x11) return wayland;
    } else if (item == "x11") {
      if (x11) return false;
    } else if (item == "wayland") {
      remembered = true;
      if (wayland) return true;
    }
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // Nothing listed was reachable: the session counts as Wayland only if the list named it, so
  // "wayland" with both probes failing still gives true.
  return remembered;
}

bool wayland_available(RendererHost& host) {
  // WAYLAND_SOCKET carries the descriptor of an already open connection, so there is no path to
  // probe.
  if (auto socket = host.env("WAYLAND_SOCKET"); socket && !socket->empty()) return true;
  const std::string display = host.env("WAYLAND_DISPLAY").value_or("wayland-0");
  std::string path;
  // An absolute WAYLAND_DISPLAY is used as it is and needs no XDG_RUNTIME_DIR; a relative name
  // does, and counts as unavailable without it.
  if (!display.empty() && display.front() == '/') {
    path = display;
  } else {
    const auto runtime = host.env("XDG_RUNTIME_DIR");
    if (!runtime) return false;
    path = (std::filesystem::path(*runtime) / display).string();
  }
  return host.socket_connects(path, false);
}

bool x11_available(RendererHost& host) {
  const auto display = host.env("DISPLAY");
  if (!display || display->empty()) return false;
  // The last colon separates host and display number, as a host may contain colons itself. ":1.0"
  // has an empty host and gives number "1" once the screen is cut off, hence the socket
  // "/tmp/.X11-unix/X1".
  const std::size_t colon = display->rfind(':');
  if (colon == std::string::npos) return true;
  const std::string host_part = display->substr(0, colon);
  // A remote display cannot be probed from here.
  if (!host_part.empty() && host_part != "unix") return true;
  std::string number = display->substr(colon + 1);
  number = number.substr(0, number.find('.'));
  // A display that cannot be turned into a local socket name is assumed to be available, as in the
  // other cases that cannot be probed.
  if (!all_digits(number)) return true;
  const std::string path = "/tmp/.X11-unix/X" + number;
  // An X server may listen on the file system socket, the abstract one or both, so either
  // connection is enough.
  return host.socket_connects(path, false) || host.socket_connects(path, true);
}

bool claimed_by_this_app(const RendererHost& host, std::string_view name) {
  for (const auto& item : split_claim_list(host))
    if (item == name) return true;
  return false;
}

// Must run after all user_set() questions are answered, since it replaces the list they depend on.
// With an inherited list of kForceShm and kForceDmabuf and names holding only kForceShm,
// kForceDmabuf is unset, kForceShm is set to "1" again and the new list holds just that one name.
void claim(RendererHost& host, const std::vector<std::string>& names) {
  for (const auto& item : split_claim_list(host)) {
    if (item.empty()) continue;
    bool kept = false;
    for (const auto& n : names) kept = kept || n == item;
    if (!kept) host.unset_env(item);
  }
  // Dropped even when nothing is claimed next; a stale list would make a variable the user sets
  // later look like this program's own.
  host.unset_env(kClaimList);
  if (names.empty()) return;
  std::string list;
  for (const auto& n : names) {
    host.set_env(n, "1");
    if (!list.empty()) list += ',';
    list += n;
  }
  host.set_env(kClaimList, list);
}

std::optional<bool> compositing_setting(std::string_view value) {
  const std::string v = util::to_lower_ascii(util::trim_unicode_ws(value));
  if (v == "1" || v == "on" || v == "yes" || v == "true") return true;
  if (v == "0" || v == "no" || v == "off" || v == "false") return false;
  return std::nullopt;
}

std::uint32_t nvidia_driver_major(std::string_view file) {
  std::size_t start = 0;
  while (start <= file.size()) {
    const std::size_t end = file.find('\n', start);
    const std::string_view line = file.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Only the first such line is examined. In "NVRM version: NVIDIA UNIX x86_64 Kernel Module
    // 550.54.14" the words before the number are rejected one by one and the result is 550; a line
    // without a version gives 0 and later lines are not tried.
    if (util::starts_with(line, "NVRM version:")) {
      std::size_t pos = 0;
      while (pos < line.size()) {
        while (pos < line.size() && std::isspace(static_cast<unsigned char>(line[pos]))) ++pos;
        std::size_t stop = pos;
        while (stop < line.size() && !std::isspace(static_cast<unsigned char>(line[stop]))) ++stop;
        if (stop > pos)
          if (auto major = driver_version_word(line.substr(pos, stop - pos))) return *major;
        pos = stop;
      }
      return 0;
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return 0;
}

std::optional<std::string> first_line_trimmed(std::string_view file) {
  const std::string_view line = util::trim_unicode_ws(file.substr(0, file.find('\n')));
  if (line.empty()) return std::nullopt;
  return std::string(line);
}

// Missing, unreadable and blank files all give none. That agrees with the line configure_renderer
// puts into HostFacts, which matters because markers are compared byte for byte.
std::optional<std::string> nvidia_driver_version_line() {
  auto read = util::read_file(kNvidiaVersionFile);
  if (!read) return std::nullopt;
  return first_line_trimmed(*read);
}

// --- the decision ---

RendererDecision rendering_plan(const PlanInputs& in) {
  const bool x11 = !in.wayland_session;
  const bool wayland = in.wayland_session;
  const char* nvidia_x11_reason = in.portable_webkit ? kReasonNvidiaAppImageX11 : kReasonNvidiaX11;

  // The user's own WebKit switches come first.
  if (in.disable_dmabuf_user_set) return no_change();
  if (in.force_shm_user_set) return no_change();
  // An empty value or "0" leaves everything to WebKit. With another value, an NVIDIA Wayland
  // session additionally loses the DMA-BUF renderer, unless the user forced that renderer.
  if (in.disable_compositing_user_value) {
    const std::string& v = *in.disable_compositing_user_value;
    if (v.empty() || v == "0") return no_change();
    if (in.nvidia && wayland && !in.forced) return use(W::NoDmabuf, kReasonNvidiaWaylandNoCompositing);
    return no_change();
  }

  // True means the user wants compositing off. On NVIDIA with X11, WebKit 2.50 gets
  // DmabufShmNoCompositing while 2.54.0 gets NoDmabuf; the forced case and the remaining hosts
  // only have compositing disabled.
  if (in.compositing_switch == true) {
    if (in.nvidia && x11 && in.usable_gles && !in.forced && at_least(in.webkit, 2, 44))
      return use(at_least(in.webkit, 2, 54) ? W::NoDmabuf : W::DmabufShmNoCompositing, kReasonCompositingSwitch);
    if (in.nvidia && wayland && !in.forced) return use(W::NoDmabufNoCompositing, kReasonCompositingSwitch);
    return use(W::NoCompositing, kReasonCompositingSwitch);
  }
  // An explicit "false" differs from an absent switch: it bypasses the saved setting, the crash
  // flag and the driver 610 limit. With NVIDIA 550 on X11 and WebKit 2.46 it gives the DMA-BUF
  // renderer on shared memory with compositing kept, where the automatic choice would turn
  // compositing off.
  if (in.compositing_switch == false && !in.forced) {
    if (!in.nvidia) return auto_without_nvidia(in);
    if (!in.usable_gles) return use(W::NoDmabuf, kReasonNvidiaNoGles);
    if (wayland) return use(W::NoDmabuf, kReasonNvidiaWayland);
    if (!at_least(in.webkit, 2, 44)) return use(W::NoDmabuf, nvidia_x11_reason);
    return use(gl_sink_choice(in), nvidia_x11_reason);
  }

  if (in.forced) {
    if (!in.usable_gles) return use(W::NoDmabuf, kReasonNoGles);
    if (x11) return no_change();
    if (in.crashed) return use(W::NoDmabuf, kReasonCrashed);
    // The variable stays unclaimed because it is the user's; listing it would make a relaunched
    // instance treat it as its own and possibly remove it.
    return gpu_path(kReasonForcedWayland);
  }

  // The user's setting.
  if (in.setting != GpuRendering::Auto && !in.usable_gles)
    return use(W::NoDmabuf, in.nvidia ? kReasonNvidiaNoGles : kReasonNoGles);
  // Off still needs a group that suits the host: X11 with WebKit 2.44 or later turns compositing
  // off or, for NVIDIA from 2.54 on, drops the DMA-BUF renderer instead.
  if (in.setting == GpuRendering::Off) {
    if (wayland || !at_least(in.webkit, 2, 44)) return use(W::NoDmabuf, kReasonSettingOff);
    if (!in.nvidia) return use(W::ShmNoCompositing, kReasonSettingOff);
    return use(at_least(in.webkit, 2, 54) ? W::NoDmabuf : W::DmabufShmNoCompositing, kReasonSettingOff);
  }
  if (in.setting == GpuRendering::On) {
    // The crash flag overrides the user's On only in a Wayland session; on X11 it has no effect on
    // the plan.
    if (in.crashed && wayland) return use(W::NoDmabuf, kReasonCrashed);
    // With an NVIDIA driver the GPU path also claims kForceDmabuf; other hosts need no variable at
    // all.
    if (!in.nvidia || wayland || !at_least(in.webkit, 2, 44)) return gpu_path(kReasonSettingOn, in.nvidia);
    // A driver whose version was not found has major 0 and is therefore held off like an old one.
    if (in.driver_major >= 610) return use(gl_sink_choice(in), kReasonSettingOn);
    return use(at_least(in.webkit, 2, 54) ? W::NoDmabuf : W::DmabufShmNoCompositing, kReasonSettingOnHeldOff);
  }

  // Automatic.
  if (!in.nvidia) return auto_without_nvidia(in);
  if (wayland) {
    if (!in.usable_gles) return use(W::NoDmabuf, kReasonNvidiaNoGles);
    // The version is tested before the crash flag, so on 2.54.1 the reported reason is the driver
    // and session even if a crash was recorded.
    if (!at_least(in.webkit, 2, 54, 2)) return use(W::NoDmabuf, kReasonNvidiaWayland);
    if (in.crashed) return use(W::NoDmabuf, kReasonCrashed);
    return gpu_path(kReasonNvidiaNewWayland);
  }
  if (!in.usable_gles) return use(W::NoDmabuf, kReasonNvidiaNoGles);
  if (!at_least(in.webkit, 2, 44)) return use(W::NoDmabuf, nvidia_x11_reason);
  // Same split as for On: driver 610 keeps compositing, while 609 gets NoDmabuf from WebKit 2.54
  // on and DmabufShmNoCompositing below it.
  if (in.driver_major >= 610) return use(gl_sink_choice(in), nvidia_x11_reason);
  return use(at_least(in.webkit, 2, 54) ? W::NoDmabuf : W::DmabufShmNoCompositing, nvidia_x11_reason);
}

RendererReport configure_renderer(GpuRendering setting, RendererContext& context, RendererHost& host) {
  PlanInputs in;
  in.setting = setting;

  // Probes, in their order.
  const auto appimage = host.env("APPIMAGE");
  // An absent mode variable also compares unequal to "host", so an AppImage counts as portable
  // unless it explicitly asks for the host's WebKit.
  in.portable_webkit = appimage.has_value() && host.env("ZELVO_APPIMAGE_WEBKIT_MODE") != std::optional<std::string>("host");
  // The library is loaded only for a portable bundle; elsewhere GLES is taken as usable without a
  // probe.
  in.usable_gles = !in.portable_webkit || host.gles_library_loads();
  in.webkit = host.webkit_version();
  const auto nvidia_file = host.nvidia_version_file();
  in.nvidia = nvidia_file.has_value();
  in.driver_major = nvidia_file ? nvidia_driver_major(*nvidia_file) : 0;
  const bool wayland = wayland_available(host);
  const bool x11 = x11_available(host);

  RendererReport report;
  report.env_override = override_name(host);
  const std::string backend = host.env("GDK_BACKEND") ? util::lossy_utf8(*host.env("GDK_BACKEND")) : "*";
  in.wayland_session = session_is_wayland(backend, wayland, x11);
  if (in.nvidia) report.nvidia_driver_major = in.driver_major;
  report.webkit_version = in.webkit;
  report.wayland_session = in.wayland_session;

  if (context.config_dir) {
    gpu_rendering::HostFacts facts;
    facts.nvidia_version_line = nvidia_file ? first_line_trimmed(*nvidia_file) : std::nullopt;
    facts.webkit = in.webkit;
    facts.wayland_session = in.wayland_session;
    auto check = gpu_rendering::check_unsafe_marker(*context.config_dir, facts);
    // Only ever raises the flag: a marker that does not match leaves a fallback passed in by the
    // caller in force. Without a configuration folder the caller's value alone counts.
    if (check.crashed) context.crashed = true;
    if (check.notice) context.notices.push_back(std::move(*check.notice));
  }
  in.crashed = context.crashed;

  // Everything from here to the plan reads the environment as it was inherited, before claim()
  // changes it.
  in.disable_dmabuf_user_set = user_set(host, kDisableDmabuf);
  in.force_shm_user_set = user_set(host, kForceShm);
  if (user_set(host, kDisableCompositing)) in.disable_compositing_user_value = host.env(kDisableCompositing);
  if (auto v = host.env(kCompositingSwitch)) in.compositing_switch = compositing_setting(util::lossy_utf8(*v));
  if (user_set(host, kForceDmabuf)) {
    // Dereferencing is valid because user_set() has just confirmed that the variable exists.
    const std::string v = *host.env(kForceDmabuf);
    in.forced = v.empty() || v.front() != '0';
  }
  in.gl_sink_free = !host.env(kDisableGlSink) || claimed_by_this_app(host, kDisableGlSink);

  const RendererDecision decision = rendering_plan(in);
  // Each kind calls claim() once, even when nothing is to be set, so that variables inherited from
  // an earlier instance do not outlive the decision that set them.
  switch (decision.kind) {
    case Kind::NoChange: claim(host, {}); break;
    case Kind::GpuPath:
      claim(host, decision.claim_force_dmabuf ? std::vector<std::string>{kForceDmabuf} : std::vector<std::string>{});
      report.gpu_reason = decision.reason;
      break;
    case Kind::Workaround: {
      const auto names = variables(decision.workaround);
      Workaround w{std::vector<std::string>(names.begin(), names.end()), decision.reason};
      claim(host, w.variables);
      report.workaround = std::move(w);
      break;
    }
  }
  return report;
}

}  // namespace zelvo::linux_webkit
