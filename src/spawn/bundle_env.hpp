#pragma once
// The portable-bundle scrub: when the shell runs from the portable bundle
// (APPIMAGE set), a child must load the host's libraries and programs, not
// the bundle's. The bundle's library path, program path entries and toolkit
// variables are taken away from the child's environment.

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "spawn/child.hpp"

namespace zelvo::spawn {

// The environment variables the scrub removes, in order.
std::span<const std::string_view> portable_bundle_variables();

// The portable-bundle scrub; does nothing unless APPIMAGE is set.
void scrub_appimage_python_env(ChildCommand& command);

// The library-path half of the scrub, which comes first so that the
// child's own libraries are never shadowed by the bundle's: LD_LIBRARY_PATH
// without the bundle's entries, or removed; ZELVO_HOST_LD_LIBRARY_PATH never
// reaches the child.
void apply_scrubbed_appimage_library_path(ChildCommand& command);

// LD_LIBRARY_PATH (or ZELVO_HOST_LD_LIBRARY_PATH when it is unset) without
// the entries under APPDIR; none without APPDIR, without either variable,
// or when nothing is left.
std::optional<std::string> scrub_appimage_library_path();

// PATH with its entries under APPDIR moved to the end; none without APPDIR,
// without PATH, or when no entry lies under APPDIR.
std::optional<std::string> appdir_entries_demoted();

}  // namespace zelvo::spawn
