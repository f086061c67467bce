#pragma once
// Relative path settings of the shell's environment, pinned before a
// backend child is moved to another working directory.
//
// The backend and its tools read many locations from environment variables.
// A value written relative to the folder the shell was started from (or with
// "~" or a $NAME reference in it) would name another place once the child
// runs elsewhere; pins are the absolute replacements the child gets instead.

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace zelvo::process {

struct Pin {
  std::string name;
  std::string value;
  friend bool operator==(const Pin&, const Pin&) = default;
};

struct MoveAnswer {
  enum class Kind {
    Pins,           // move the child and set `pins` (possibly none)
    KeepDirectory,  // the child must stay in the shell's directory; no pins
  };
  Kind kind = Kind::Pins;
  std::vector<Pin> pins;
};

// Variables that hold one path, in the order they are pinned.
std::span<const std::string_view> single_path_variables();
// Variables that hold ":"-separated path lists, pinned after the others.
std::span<const std::string_view> path_list_variables();

// The pins for starting a child in `target`, skipping `override_names`
// (variables the caller removes or sets itself). The error is one of the
// four messages naming the variable that cannot be resolved.
Result<MoveAnswer> pins_for_move(const std::filesystem::path& target, std::span<const std::string_view> override_names);

// False only for values that are settings rather than paths (flag words of
// ZELVO_ALLOW_LOCAL_PREQUANT_PATH, inline JSON of the MLX variables).
bool names_a_path(std::string_view name, std::string_view value);

// "~" and "~/rest" become the profile folder; "~name/rest" that user's home.
std::string expand_user(std::string_view value, const std::optional<std::filesystem::path>& profile);

// "~" expansion by profile-folder rules ("/" or "\" end the prefix; "~name"
// resolves only when it names the current user).
std::string expand_windows_user(std::string_view value, const std::optional<std::filesystem::path>& profile,
                                const std::optional<std::string>& user_name);

// $NAME and ${NAME} references replaced by the values of set variables.
std::string expand_posix_vars(std::string_view value);

// Tests replace how `pins_for_move` reads the shell's current directory, so
// that it can vanish or reappear between two reads. An empty function
// restores the real reading.
void set_current_dir_reader_for_tests(std::function<std::optional<std::filesystem::path>()> reader);

}  // namespace zelvo::process
