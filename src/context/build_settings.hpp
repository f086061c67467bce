#pragma once
// Values fixed when the shell is configured for a build (CMake cache
// variables): the update-signing public key, the update endpoint, the model
// hub's hosts inside the page policy, and the configuration text made from
// them. The generated build_settings.cpp defines them.

#include <string_view>

namespace zelvo::context::build_settings {

extern const std::string_view kIdentifier;
extern const std::string_view kConfiguredCsp;
extern const std::string_view kUpdaterPubkey;
extern const std::string_view kUpdateEndpoint;
extern const std::string_view kEmbeddedConfigText;

}  // namespace zelvo::context::build_settings
