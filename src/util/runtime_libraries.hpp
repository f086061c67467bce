#pragma once
// The libraries the shell opens by name at run time instead of linking
// against them, so that it starts (and its one-shot modes run) on systems
// without them. The dynamic linker's dependency scan never sees these, so
// this one list is also what the Debian package's Depends are made from
// (tools/runtime_deps): every need is one Depends entry whose alternatives
// are the packages of its libraries, in the order the shell tries them.

#include <array>
#include <span>
#include <string>
#include <vector>

namespace zelvo::util {

struct RuntimeLibrary {
  const char* soname;          // the name dlopen is given
  const char* debian_package;  // the Debian package that ships it
};

// One thing the shell needs a library for, met by the first of its
// alternatives that loads.
struct RuntimeLibraryNeed {
  const char* purpose;
  std::span<const RuntimeLibrary> alternatives;
};

namespace detail {
// The maintained fork first, then the original.
inline constexpr RuntimeLibrary kIndicator[] = {
    {"libayatana-appindicator3.so.1", "libayatana-appindicator3-1"},
    {"libappindicator3.so.1", "libappindicator3-1"},
};
inline constexpr RuntimeLibrary kGles[] = {
    {"libGLESv2.so.2", "libgles2"},
};
// The OpenSSL build, which the shell's own TLS settings are made for.
inline constexpr RuntimeLibrary kCurl[] = {
    {"libcurl.so.4", "libcurl4"},
};
}  // namespace detail

inline constexpr std::array<RuntimeLibraryNeed, 3> kRuntimeLibraries{{
    {"the tray's application indicator", detail::kIndicator},
    {"OpenGL ES 2, which WebKit's GPU path needs", detail::kGles},
    {"HTTP requests to the backend and the update server", detail::kCurl},
}};
inline constexpr const RuntimeLibraryNeed& kTrayIndicatorLibraries = kRuntimeLibraries[0];
inline constexpr const RuntimeLibraryNeed& kGlesLibraries = kRuntimeLibraries[1];
inline constexpr const RuntimeLibraryNeed& kCurlLibraries = kRuntimeLibraries[2];

// The names to hand dlopen, in the order to try them.
std::vector<const char*> sonames(const RuntimeLibraryNeed& need);

// The Debian relation that asks for every library of the list:
// "libayatana-appindicator3-1 | libappindicator3-1, libgles2, libcurl4".
std::string debian_depends();

}  // namespace zelvo::util
