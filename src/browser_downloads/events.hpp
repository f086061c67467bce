#pragma once
// The download kinds of the browser event "zelvo-browser": one JSON object
// each, "kind" first, then "tabId", then the kind's keys in their declared
// order; the web interface and support tooling rely on that order.

#include <cstdint>
#include <optional>
#include <string>

#include "framework/app_handle.hpp"

namespace zelvo::browser_downloads {

inline constexpr const char* kBrowserEvent = "zelvo-browser";

// A download that ended without a file: refused by a limit (no prompt id),
// failed in WebKit or in its delivery (its prompt id).
void emit_download_failed(framework::AppHandle& app, const std::string& tab, const std::string& url,
                          const std::string& name, const std::optional<std::string>& prompt_id);

// A delivered download: the file's name and size (none when it cannot be
// examined), its record id and its prompt id.
void emit_download_delivered(framework::AppHandle& app, const std::string& tab, const std::string& url,
                             const std::string& name, std::optional<std::uint64_t> size,
                             const std::string& record_id, const std::string& prompt_id);

// The save dialog of a download was closed without a choice.
void emit_download_cancelled(framework::AppHandle& app, const std::string& tab, const std::string& url,
                             const std::string& prompt_id);

// Asks the web interface whether the user wants the file.
void emit_download_prompt(framework::AppHandle& app, const std::string& tab, const std::string& url,
                          const std::string& site, const std::string& name, const std::string& prompt_id);

}  // namespace zelvo::browser_downloads
