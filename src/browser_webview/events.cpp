// The browser event, the URL poll, the history refresh and the page
// handlers' decisions.

#include <atomic>
#include <nlohmann/json.hpp>

#include "browser_webview/page_address_policy.hpp"
#include "browser_webview/page_json.hpp"
#include "browser_webview/views.hpp"

namespace zelvo::browser_webview {

namespace {

framework::Json event_head(std::string_view kind, std::string_view tab) {
  framework::Json j = framework::Json::object();
  j["kind"] = kind;
  j["tabId"] = tab;
  return j;
}

std::string compact(const framework::Json& j) {
  // Page texts may hold broken UTF-8; it is replaced, never thrown on.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

std::string load_event(std::string_view tab, std::string_view url, bool loading) {
  auto j = event_head("load", tab);
  j["url"] = url;
  j["loading"] = loading;
  return compact(j);
}

std::string title_event(std::string_view tab, std::string_view title) {
  auto j = event_head("title", tab);
  j["title"] = title;
  return compact(j);
}

std::string url_event(std::string_view kind, std::string_view tab, std::string_view url) {
  auto j = event_head(kind, tab);
  j["url"] = url;
  return compact(j);
}

std::string history_event(std::string_view tab, bool back, bool forward, const std::optional<std::string>& icon) {
  auto j = event_head("history", tab);
  j["canGoBack"] = back;
  j["canGoForward"] = forward;
  j["icon"] = icon ? framework::Json(*icon) : framework::Json(nullptr);
  return compact(j);
}

std::string failed_event(std::string_view tab, std::string_view error) {
  auto j = event_head("failed", tab);
  j["error"] = error;
  return compact(j);
}

void emit_browser_event(framework::AppHandle& app, std::string payload) {
  app.emit_serialized(kBrowserEvent, std::move(payload));
}

std::string cut_chars(std::string_view text, std::size_t max_chars) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Count lead bytes only: continuation bytes are 10xxxxxx.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (chars == max_chars) return std::string(text.substr(0, i));
      ++chars;
    }
  }
  return std::string(text);
}

// ---- history ----

// Runs in the shell's own script world, where the page cannot replace
// JSON.stringify; the page still decides what its icon link holds, so an
// answer over the limit stays in the page (null stands for it).
const std::string_view kHistoryScript =
    "(()=>{try{const n=window.navigation;"
    "const l=document.querySelector(\"link[rel~='icon'][href], link[rel='apple-touch-icon'][href]\");"
    "const t=JSON.stringify({back:n&&'canGoBack' in n?n.canGoBack:history.length>1,"
    "forward:n&&'canGoForward' in n?n.canGoForward:false,"
    "icon:l?l.href:new URL('/favicon.ico',location.href).href});"
    "return t.length<=65536?t:null;}catch(e){return '';}})()";
static_assert(kMaxHistoryAnswerChars == 65536, "the history script cuts its answer at the same length");

Result<std::optional<std::string>> history_icon(const Result<std::string>& answer) {
  // An answer over the limit had an icon address far over 2048 bytes.
  if (!answer && answer.failure().kind == ErrorKind::TooLarge) return std::optional<std::string>();
  if (!answer) return Error(answer.error());
  auto outer = ZTRY(parse_page_json(answer.value()));
  if (outer.is_null()) return std::optional<std::string>();
  if (!outer.is_string()) return Error("the history answer is no text");
  auto value = ZTRY(parse_page_json(outer.get_ref<const std::string&>()));
  std::optional<std::string> icon;
  if (value.is_object()) {
    auto it = value.find("icon");
    if (it != value.end() && it->is_string()) {
      auto url = web_url::Url::parse(it->get_ref<const std::string&>());
      if (url && (url->scheme() == "http" || url->scheme() == "https") && navigation_allowed(*url)) {
        std::string text = url->href();
        if (text.size() <= kMaxIconBytes) icon = std::move(text);
      }
    }
  }
  return icon;
}

void refresh_history(framework::AppHandle& app, BrowserViews& views, ViewHost& host, std::string tab) {
  auto label = label_for(tab);
  if (!label) return;
  // One refresh per tab at a time: a page that changes its title without
  // end starts no more than one, and a request that comes meanwhile runs
  // once the current one ends, so the latest state is still reported.
  std::uint64_t serial = 0;
  {
    auto guard = views.lock();
    auto [it, first] = guard->history_refreshes.try_emplace(tab);
    if (!first) {
      it->second.again = true;
      return;
    }
    serial = it->second.serial = ++guard->history_serial;
  }
  host.history_state(label.value(), std::string(kHistoryScript), kMaxHistoryAnswerChars,
                     [&app, &views, &host, tab, serial](Result<std::string> answer, bool back, bool forward) {
                       bool again = false;
                       {
                         auto guard = views.lock();
                         auto it = guard->history_refreshes.find(tab);
                         // The tab's view was closed meanwhile: this answer is
                         // of a view that is gone.
                         if (it == guard->history_refreshes.end() || it->second.serial != serial) return;
                         again = it->second.again;
                         guard->history_refreshes.erase(it);
                       }
                       auto icon = history_icon(answer);
                       if (icon) emit_browser_event(app, history_event(tab, back, forward, icon.value()));
                       if (again) refresh_history(app, views, host, tab);
                     });
}

// ---- the URL poll ----

void poll_url(framework::AppHandle& app, BrowserViews& views, ViewHost& host) {
  std::optional<std::string> tab = views.lock()->shown_tab;
  if (!tab) return;
  auto label = view(host, *tab);
  if (!label) return;
  auto uri = host.uri(label.value());
  if (!uri) return;
  const std::string text = std::move(uri).value();
  if (text.size() > kMaxAddressBytes) return;
  bool changed = false;
  {
    auto guard = views.lock();
    if (guard->shown_tab != tab) return;
    auto [it, inserted] = guard->last_urls.try_emplace(*tab, text);
    changed = inserted || it->second != text;
    it->second = text;
  }
  if (!changed) return;
  emit_browser_event(app, url_event("url", *tab, text));
  refresh_history(app, views, host, *tab);
}

void run_url_poll(framework::AppHandle& app, std::shared_ptr<BrowserViews> views, std::shared_ptr<ViewHost> host) {
  GateChannel& gate = views->gate();
  // Set while a posted step waits for or runs on the main thread: a busy
  // main thread gets one step, not one per period.
  auto step_pending = std::make_shared<std::atomic<bool>>(false);
  for (;;) {
    // The version first: a publication between the two reads wakes the
    // wait below at once, and the next round reads the newer value.
    const std::uint64_t seen = gate.version();
    const PollGate value = gate.value();
    if (gate.closed()) return;
    GateChannel::Wake wake;
    if (value.tab_shown && value.window_active) {
      // The step runs on the main thread, where the views live, and this
      // task never waits for it: ending the poll never waits for the main
      // thread, which is the one that ends it.
      if (!step_pending->exchange(true)) {
        const bool posted = views->reach_app([&] {
          app.post_to_main([&app, views, host, step_pending] {
            // A step posted just before the application began to go finds
            // the poll ended and leaves the application alone.
            if (!views->poll_ended()) poll_url(app, *views, *host);
            step_pending->store(false);
          });
        });
        if (!posted) return;
      }
      wake = gate.wait(seen, views->settings().poll_period);
    } else {
      wake = gate.wait(seen, std::nullopt);
    }
    if (wake == GateChannel::Wake::Closed) return;
  }
}

// ---- page handlers ----

void on_page_load(framework::AppHandle& app, BrowserViews& views, ViewHost& host, std::string_view tab,
                  std::string_view uri, LoadEvent event) {
  if (uri.size() > kMaxAddressBytes) return;
  auto url = web_url::Url::parse(uri);
  if (!url || url->scheme() == "about") return;
  const std::string text = url->href();
  if (text.size() > kMaxAddressBytes) return;
  {
    auto guard = views.lock();
    guard->last_urls.insert_or_assign(std::string(tab), text);
    if (event == LoadEvent::Started) guard->load_marks.insert(std::string(tab));
  }
  emit_browser_event(app, load_event(tab, text, event == LoadEvent::Started));
  if (event == LoadEvent::Finished) refresh_history(app, views, host, std::string(tab));
}

void on_title(framework::AppHandle& app, BrowserViews& views, ViewHost& host, std::string_view tab,
              std::string_view title) {
  emit_browser_event(app, title_event(tab, cut_chars(title, kMaxTitleChars)));
  refresh_history(app, views, host, std::string(tab));
}

NavigationVerdict decide_navigation(std::string_view tab, const std::optional<web_url::Origin>& local_origin,
                                    std::string_view uri) {
  NavigationVerdict verdict;
  if (uri.size() > kMaxAddressBytes) return verdict;
  auto url = web_url::Url::parse(uri);
  if (!url) return verdict;
  const std::string text = url->href();
  if (text.size() > kMaxAddressBytes) return verdict;
  const std::string& scheme = url->scheme();
  if (!local_origin) {
    verdict.allowed = navigation_allowed(*url);
    if (!verdict.allowed && scheme == "mailto") verdict.event = url_event("external", tab, text);
    return verdict;
  }
  if (scheme == "data" || scheme == "blob" || scheme == "about" || url->origin() == local_origin) {
    verdict.allowed = true;
    return verdict;
  }
  if (opens_in_tab(*url, RequestingTab::LocalPage)) {
    verdict.event = url_event("refused", tab, text);
  } else if (scheme == "mailto") {
    verdict.event = url_event("external", tab, text);
  }
  return verdict;
}

std::string frame_shows_script(std::string_view uri) {
  // Written as a JSON string literal: the address is data, never script.
  const std::string target = framework::Json(std::string(uri)).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return "((target) => {\n"
         "  const shows = (doc) => {\n"
         "    for (const frame of doc.querySelectorAll(\"iframe, frame\")) {\n"
         "      if (frame.src === target) return true;\n"
         "      let inner = null;\n"
         "      try { inner = frame.contentDocument; } catch (_) {}\n"
         "      if (inner && shows(inner)) return true;\n"
         "    }\n"
         "    return false;\n"
         "  };\n"
         "  try { return shows(document); } catch (_) { return true; }\n"
         "})(" + target + ")";
}

void on_new_window(framework::AppHandle& app, std::string_view tab, bool local_page, std::string_view uri) {
  if (uri.size() > kMaxAddressBytes) return;
  auto url = web_url::Url::parse(uri);
  if (!url) return;
  const std::string text = url->href();
  if (text.size() > kMaxAddressBytes) return;
  if (opens_in_tab(*url, local_page ? RequestingTab::LocalPage : RequestingTab::Public))
    emit_browser_event(app, url_event("newTab", tab, text));
  else if (url->scheme() == "mailto")
    emit_browser_event(app, url_event("external", tab, text));
}

}  // namespace zelvo::browser_webview
