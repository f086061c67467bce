/*
 * Builds the JSON objects that tell the web interface about a download and emits them under one
 * event name. Each public function starts from the same three leading keys, appends its own and
 * hands the object to the app handle. Failed and delivered downloads go through one shared
 * builder, so both outcomes carry the same set of keys. Nothing here keeps state between calls.
 */
#include "browser_downloads/events.hpp"

#include <nlohmann/json.hpp>

namespace zelvo::browser_downloads {

namespace {

using Ordered = nlohmann::ordered_json;

// The ordered JSON type keeps keys in insertion order, so callers must append theirs in the order
// they are meant to appear.
Ordered head(const char* kind, const std::string& tab, const std::string& url) {
  Ordered event = Ordered::object();
  event["kind"] = kind;
  event["tabId"] = tab;
  event["url"] = url;
  return event;
}

// An absent value becomes an explicit null, so its key stays in the object and the key order
// holds.
template <class T>
Ordered or_null(const std::optional<T>& value) {
  return value ? Ordered(*value) : Ordered(nullptr);
}

void download_event(framework::AppHandle& app, const std::string& tab, const std::string& url,
                    const std::string& name, std::optional<std::uint64_t> size, bool success,
                    const std::optional<std::string>& record_id, const std::optional<std::string>& prompt_id) {
  Ordered event = head("download", tab, url);
  event["name"] = name;
  // The web interface reaches delivered files only through their record id.
  event["path"] = nullptr;
  event["size"] = or_null(size);
  // Both outcomes are ends, so "done" is true for a failure as well; "success" tells them apart.
  event["done"] = true;
  event["success"] = success;
  event["downloadId"] = or_null(record_id);
  // The shell never marks files as downloaded from the internet.
  event["marked"] = nullptr;
  event["promptId"] = or_null(prompt_id);
  app.emit(kBrowserEvent, event);
}

}  // namespace

void emit_download_failed(framework::AppHandle& app, const std::string& tab, const std::string& url,
                          const std::string& name, const std::optional<std::string>& prompt_id) {
  // A failure has no file to examine or open, so size and record id go out as null.
  download_event(app, tab, url, name, std::nullopt, false, std::nullopt, prompt_id);
}

void emit_download_delivered(framework::AppHandle& app, const std::string& tab, const std::string& url,
                             const std::string& name, std::optional<std::uint64_t> size,
                             const std::string& record_id, const std::string& prompt_id) {
  download_event(app, tab, url, name, size, true, record_id, prompt_id);
}

void emit_download_cancelled(framework::AppHandle& app, const std::string& tab, const std::string& url,
                             const std::string& prompt_id) {
  Ordered event = head("downloadCancelled", tab, url);
  event["promptId"] = prompt_id;
  app.emit(kBrowserEvent, event);
}

void emit_download_prompt(framework::AppHandle& app, const std::string& tab, const std::string& url,
                          const std::string& site, const std::string& name, const std::string& prompt_id) {
  Ordered event = head("downloadPrompt", tab, url);
  event["site"] = site;
  event["name"] = name;
  event["id"] = prompt_id;
  event["saveAs"] = false;
  app.emit(kBrowserEvent, event);
}

}  // namespace zelvo::browser_downloads
