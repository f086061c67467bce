// The renderer plan's probes: the session rule, the display sockets (real
// ones, in a temporary folder and the abstract namespace), the NVIDIA
// version file and the environment switches.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <map>

#include "fake_renderer_host.hpp"
#include "gpu_rendering/linux_webkit.hpp"
#include "test_env.hpp"

using namespace zelvo;
using namespace zelvo::linux_webkit;

namespace {

// The process's own probes under an environment of the test's choosing.
class RealSocketsHost : public ProcessRendererHost {
 public:
  RealSocketsHost() : ProcessRendererHost({2, 50, 0}) {}
  std::optional<std::string> env(std::string_view name) const override {
    auto it = vars.find(std::string(name));
    return it == vars.end() ? std::nullopt : std::optional<std::string>(it->second);
  }
  std::map<std::string, std::string> vars;
};

// A listening local stream socket at `path` (abstract: in the abstract
// namespace); closed with the object.
class Listener {
 public:
  Listener(const std::string& path, bool abstract, bool listen = true) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::size_t offset = abstract ? 1 : 0;
    std::memcpy(addr.sun_path + offset, path.data(), path.size());
    const auto len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + offset + path.size());
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) == 0 && (!listen || ::listen(fd_, 4) == 0);
  }
  ~Listener() { ::close(fd_); }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

}  // namespace

TEST(RendererProbes, SessionFollowsGdkBackendChoice) {
  struct Case {
    const char* backend;
    bool wayland, x11, expected;
  };
  const Case cases[] = {
      {"*", true, true, true},          {"*", false, true, false},       {"*", false, false, false},
      {"x11,wayland", true, true, false}, {"wayland,x11", false, true, false}, {"wayland", false, false, true},
      {"x11", false, false, false},     {"broadway,*", true, false, true}, {"x11,*", true, false, true},
      {"", true, true, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(session_is_wayland(c.backend, c.wayland, c.x11), c.expected)
        << c.backend << " wayland=" << c.wayland << " x11=" << c.x11;

  // GDK_BACKEND absent counts as "*".
  zt::FakeRendererHost host;
  host.vars = {{"XDG_RUNTIME_DIR", "/run/user/7"}, {"DISPLAY", ":3"}};
  host.path_sockets = {"/run/user/7/wayland-0", "/tmp/.X11-unix/X3"};
  RendererContext context;
  EXPECT_TRUE(configure_renderer(GpuRendering::Auto, context, host).wayland_session);
  host.vars["GDK_BACKEND"] = "x11";
  EXPECT_FALSE(configure_renderer(GpuRendering::Auto, context, host).wayland_session);
}

TEST(RendererProbes, DisplayNamesAndWhatIsProbed) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    bool expected;
    std::vector<std::pair<std::string, bool>> asked;
  };
  const Case wayland[] = {
      {"socket handed over", {{"WAYLAND_SOCKET", "5"}}, true, {}},
      {"empty handed-over socket is probed by name", {{"WAYLAND_SOCKET", ""}, {"XDG_RUNTIME_DIR", "/r"}}, false,
       {{"/r/wayland-0", false}}},
      {"absolute display", {{"WAYLAND_DISPLAY", "/srv/wl"}}, false, {{"/srv/wl", false}}},
      {"named display", {{"WAYLAND_DISPLAY", "wayland-2"}, {"XDG_RUNTIME_DIR", "/r"}}, false, {{"/r/wayland-2", false}}},
      {"no runtime folder", {{"WAYLAND_DISPLAY", "wayland-2"}}, false, {}},
  };
  for (const auto& c : wayland) {
    zt::FakeRendererHost host;
    host.vars = c.env;
    EXPECT_EQ(wayland_available(host), c.expected) << c.name;
    EXPECT_EQ(host.asked, c.asked) << c.name;
  }
  const Case x11[] = {
      {"no DISPLAY", {}, false, {}},
      {"empty DISPLAY", {{"DISPLAY", ""}}, false, {}},
      {"no colon", {{"DISPLAY", "foo"}}, true, {}},
      {"remote host", {{"DISPLAY", "example.org:0"}}, true, {}},
      {"not a number", {{"DISPLAY", ":x"}}, true, {}},
      {"empty number", {{"DISPLAY", ":.0"}}, true, {}},
      {"display 1, screen 0", {{"DISPLAY", ":1.0"}}, false, {{"/tmp/.X11-unix/X1", false}, {"/tmp/.X11-unix/X1", true}}},
      {"unix host", {{"DISPLAY", "unix:12"}}, false, {{"/tmp/.X11-unix/X12", false}, {"/tmp/.X11-unix/X12", true}}},
  };
  for (const auto& c : x11) {
    zt::FakeRendererHost host;
    host.vars = c.env;
    EXPECT_EQ(x11_available(host), c.expected) << c.name;
    EXPECT_EQ(host.asked, c.asked) << c.name;
  }
}

TEST(RendererProbes, WaylandPathSocket) {
  zt::TempDir dir;
  const std::string path = (dir / "wayland-test").string();
  RealSocketsHost host;
  host.vars = {{"WAYLAND_DISPLAY", path}};
  EXPECT_FALSE(wayland_available(host)) << "nothing there yet";
  {
    Listener bound_only(path, false, /*listen=*/false);
    ASSERT_TRUE(bound_only.ok());
    EXPECT_FALSE(wayland_available(host)) << "a socket that does not listen is no compositor";
  }
  std::filesystem::remove(path);
  Listener compositor(path, false);
  ASSERT_TRUE(compositor.ok());
  EXPECT_TRUE(wayland_available(host));
  host.vars = {{"WAYLAND_DISPLAY", "wayland-test"}, {"XDG_RUNTIME_DIR", dir.path().string()}};
  EXPECT_TRUE(wayland_available(host));
  host.vars = {{"XDG_RUNTIME_DIR", dir.path().string()}};
  EXPECT_FALSE(wayland_available(host)) << "wayland-0 is not there";
}

TEST(RendererProbes, X11AbstractSocket) {
  // A display number nothing else uses: no file under /tmp/.X11-unix.
  const int number = 40000 + static_cast<int>(::getpid() % 20000);
  const std::string path = "/tmp/.X11-unix/X" + std::to_string(number);
  ASSERT_FALSE(std::filesystem::exists(path));
  RealSocketsHost host;
  host.vars = {{"DISPLAY", ":" + std::to_string(number) + ".0"}};
  EXPECT_FALSE(x11_available(host));
  {
    Listener server(path, /*abstract=*/true);
    ASSERT_TRUE(server.ok());
    EXPECT_TRUE(x11_available(host));
    host.vars = {{"DISPLAY", "unix:" + std::to_string(number)}};
    EXPECT_TRUE(x11_available(host));
  }
  EXPECT_FALSE(x11_available(host)) << "the server is gone";
  // Too long for a socket address: fails instead of being cut short.
  host.vars = {{"DISPLAY", ":" + std::string(100, '7')}};
  EXPECT_FALSE(x11_available(host));
}

TEST(RendererProbes, NvidiaDriverMajor) {
  struct Case {
    const char* file;
    std::uint32_t major;
  };
  const Case cases[] = {
      {zt::kNvidia550, 550},
      {zt::kNvidia610, 610},
      {"GCC version: 12.2\nNVRM version: NVIDIA 535.183.01 x\n", 535},
      {"NVRM version: 1.x 99999999999.1 470.2", 470},
      {"NVRM version: NVIDIA 550 only", 0},
      {"NVRM version: 550..1 v", 0},
      {"NVRM version:", 0},
      {"no such line\n", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(nvidia_driver_major(c.file), c.major) << c.file;
  EXPECT_EQ(first_line_trimmed("  NVRM version: x  \r\nrest"), std::optional<std::string>("NVRM version: x"));
  EXPECT_EQ(first_line_trimmed(" \nNVRM"), std::nullopt);
}

TEST(RendererProbes, CompositingSwitchValues) {
  const std::pair<const char*, std::optional<bool>> cases[] = {
      {"1", true},    {"on", true},      {" Yes ", true},  {"TRUE", true},  {"0", false}, {"no", false},
      {"Off", false}, {"false", false},  {"", std::nullopt}, {"2", std::nullopt}, {"enabled", std::nullopt},
  };
  for (const auto& [value, expected] : cases) EXPECT_EQ(compositing_setting(value), expected) << value;
}

TEST(RendererProbes, ClaimsOnTheProcessEnvironment) {
  EXPECT_EQ(zt::run_in_child([] {
              ::setenv(kClaimList, "WEBKIT_DISABLE_DMABUF_RENDERER,,BAD=NAME", 1);
              ::setenv(kDisableDmabuf, "1", 1);
              ::setenv(kForceShm, "0", 1);
              ProcessRendererHost host({2, 50, 0});
              EXPECT_TRUE(claimed_by_this_app(host, kDisableDmabuf));
              EXPECT_FALSE(claimed_by_this_app(host, kForceShm));

              claim(host, {kForceShm, kDisableCompositing});
              EXPECT_EQ(std::getenv(kDisableDmabuf), nullptr) << "an earlier claim not made again";
              EXPECT_STREQ(std::getenv(kForceShm), "1") << "a claim overwrites the value";
              EXPECT_STREQ(std::getenv(kDisableCompositing), "1");
              EXPECT_STREQ(std::getenv(kClaimList), "WEBKIT_DMABUF_RENDERER_FORCE_SHM,WEBKIT_DISABLE_COMPOSITING_MODE");

              claim(host, {});
              EXPECT_EQ(std::getenv(kForceShm), nullptr);
              EXPECT_EQ(std::getenv(kDisableCompositing), nullptr);
              EXPECT_EQ(std::getenv(kClaimList), nullptr);
            }),
            0);
}
