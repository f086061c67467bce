#pragma once
// Turns diagnostics text into text a user can paste into a support request:
// terminal colour sequences go; secrets (private keys, URL credentials, query
// and fragment values, authorization headers, secret key-value pairs and
// flags, bearer tokens, cookies, API keys and access tokens by shape, secret
// environment assignments, native path leases), the user's folders and e-mail
// addresses become fixed placeholders; and the replacements are counted.
//
// Matching uses RE2, whose time is linear in the text: a hostile log line can
// never make a pattern give up and leave a secret behind.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace zelvo::diagnostics {

// Returns the redacted copy of `text` and adds the number of replacements to
// `counter`. Reads the home folder, the choice file and the quarno dir on
// every call (none of them is cached). Never fails.
std::string redact_text(std::string_view text, std::uint64_t& counter);

// The folders the path steps replace, as redact_text reads them.
struct RedactionFolders {
  std::optional<std::filesystem::path> home;
  std::optional<std::filesystem::path> chosen_root;
  std::filesystem::path quarno_dir;
};
RedactionFolders current_redaction_folders();

// redact_text with the folders given instead of read from the environment.
std::string redact_text_with(std::string_view text, std::uint64_t& counter, const RedactionFolders& folders);

// True for "<redacted>", "<redacted token>" and "<redacted private key>",
// allowing one trailing delimiter and leading quotes.
bool is_sentinel(std::string_view text);

namespace redaction_detail {
// The key lists and the value part the key-value patterns are built from.
extern const std::string_view kStrongKeys;
extern const std::string_view kWeakKeys;
extern const std::string_view kValuePart;
// How many times the pattern set has been compiled in this process (once).
int pattern_builds();
// Forces the pattern set to be built (for tests of concurrent first use).
void ensure_patterns();
// "\s" rewritten into the Unicode white-space set, in and outside classes.
std::string expand_unicode_space(std::string_view pattern);
}  // namespace redaction_detail

}  // namespace zelvo::diagnostics
