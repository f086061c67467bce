#pragma once
// Values fixed when the shell is configured for a build (CMake variables):
// the update-signing public key, the update server, the model hub's hosts
// inside the page policy, the configuration text made from them, the shell's
// own version and how the build is delivered. The generated
// build_settings.cpp defines them.

#include <string_view>

namespace zelvo::context::build_settings {

extern const std::string_view kIdentifier;
extern const std::string_view kConfiguredCsp;
extern const std::string_view kUpdaterPubkey;
extern const std::string_view kUpdateEndpoint;
// "https://" and the update host: the feed and the release pages live below.
extern const std::string_view kUpdateOrigin;
extern const std::string_view kAppVersion;
// "deb" or "appimage" in a packaged build (scripts/package), else empty.
extern const std::string_view kPackageKind;
extern const std::string_view kEmbeddedConfigText;

}  // namespace zelvo::context::build_settings
