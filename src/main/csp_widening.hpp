#pragma once
// Widens the pages' content-security policy once at start with the model-hub
// endpoints the user pointed the hub tooling at (HF_ENDPOINT,
// HF_DATASETS_SERVER) and those a backend the shell started earlier was given
// (its ownership record). Only sources that are safe inside a policy are
// added; plain HTTP only on the loopback interface.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvo::startup {

// The lower-case scheme before the first "://" and the rest after it.
std::optional<std::pair<std::string, std::string>> split_scheme(std::string_view text);
bool is_loopback_host(std::string_view authority);
bool is_usable_csp_source(std::string_view candidate);
// Extends the first directive named `directive` with the sources it lacks;
// a policy without that directive is left exactly as it was.
void append_sources_to(std::string& policy, std::string_view directive, const std::vector<std::string>& sources);

// The sources of the candidates, in order, without duplicates.
std::vector<std::string> csp_sources(const std::vector<std::optional<std::string>>& candidates);

// Appends the sources to "connect-src", and the plain-HTTP ones also to
// "img-src" and "media-src".
void widen_policy(std::optional<std::string>& policy, const std::vector<std::string>& sources);

// The candidates of this start: the two variables, then the ownership
// record's two fields.
std::vector<std::optional<std::string>> csp_candidates();

}  // namespace zelvo::startup
