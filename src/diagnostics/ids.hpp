#pragma once
// Where the shell keeps its own files inside the quarno home, and the ids
// that name application sessions, attempts, repair groups and backend
// sessions.

#include <filesystem>
#include <string>
#include <string_view>

#include "quarno_home/quarno_home.hpp"

namespace zelvo::diagnostics {

// The quarno dir: the chosen quarno root when it is an existing folder, else
// <home>/.zelvo-ai/quarno ("." standing in for an unknown home). Creates nothing.
using quarno_home::quarno_dir;

// "{prefix}-{ms}-{counter}": the sanitized prefix, the wall clock in ms since
// the Unix epoch (0 before it) and a process-wide counter that starts at 1.
// The counter is taken before the clock is read, so two ids of the same
// millisecond still differ.
std::string new_id(std::string_view prefix);

// Replaces every character that is not an ASCII letter, digit, '.', '_' or
// '-' by one '_' (one per character, not per byte; a byte that is not part of
// valid UTF-8 counts as one character).
std::string sanitize_component(std::string_view text);

}  // namespace zelvo::diagnostics
