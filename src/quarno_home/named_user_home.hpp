#pragma once
#include <filesystem>
#include <optional>
#include <string_view>

namespace zelvo::quarno_home {

// "~name/rest" -> the home folder of user `name` joined with "rest" (when
// not empty); none for "~" alone, "~/...", an unknown user, a name with a
// NUL byte, or a failed lookup.
std::optional<std::filesystem::path> named_user_home(std::string_view text);

}  // namespace zelvo::quarno_home
