#pragma once
// How the running executable was delivered, as the packager recorded it in
// the build (scripts/package sets it).

#include <string_view>

namespace zelvo::desktop_updater {

enum class PackagingKind { Deb, AppImage, Other };

// The kind of a recorded name: "deb", "appimage", anything else Other.
PackagingKind packaging_kind_from(std::string_view recorded);
// The kind this executable was built as.
PackagingKind packaging_kind();

}  // namespace zelvo::desktop_updater
