/*
 * Maps the package kind recorded in the build settings to an enum value by exact, case-sensitive
 * comparison, so "Deb" gives Other.
 */
#include "desktop_updater/packaging.hpp"

#include "context/build_settings.hpp"

namespace zelvo::desktop_updater {

PackagingKind packaging_kind_from(std::string_view recorded) {
  if (recorded == "deb") return PackagingKind::Deb;
  if (recorded == "appimage") return PackagingKind::AppImage;
  return PackagingKind::Other;
}

PackagingKind packaging_kind() { return packaging_kind_from(context::build_settings::kPackageKind); }

}  // namespace zelvo::desktop_updater
