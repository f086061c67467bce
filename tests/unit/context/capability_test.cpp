// The main window's capability: the framework commands the page may call.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "context/capability.hpp"

using namespace zelvo::context;

TEST(MainCapability, GrantsExactly126DistinctKeysInByteOrder) {
  const auto keys = main_capability_commands();
  // The exact count makes any added or dropped command fail here until the number is changed too.
  EXPECT_EQ(keys.size(), 126u);
  EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
  // Looking at neighbours is enough to prove the keys distinct only because the line above has
  // shown them sorted, which puts equal keys side by side.
  EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end());
  // rfind with position 0 can match only at the start, so this is a prefix test.
  for (const auto key : keys) EXPECT_EQ(key.rfind("plugin:", 0), 0u) << key;
}

TEST(MainCapability, DecidesByKeyOriginAndWebview) {
  struct Case {
    const char* key;
    bool local;
    const char* webview;
    bool allowed;
  };
  // The first three rows change one input at a time: the same key is granted to the local main
  // webview, then refused for another webview and for a non-local origin. The rest vary only the
  // key, so neighbours such as read_text and read_image show that grants are made per command, not
  // per plugin.
  const Case cases[] = {
      {"plugin:window|start_dragging", true, "main", true},
      {"plugin:window|start_dragging", true, "zelvo-browser-1", false},
      {"plugin:window|start_dragging", false, "main", false},
      {"plugin:window|toggle_maximize", true, "main", true},
      {"plugin:window|maximize", true, "main", false},
      {"plugin:window|set_title", true, "main", false},
      {"plugin:dialog|open", true, "main", false},
      {"plugin:autostart|enable", true, "main", false},
      {"plugin:clipboard-manager|read_text", true, "main", false},
      {"plugin:clipboard-manager|read_image", true, "main", true},
      {"plugin:clipboard-manager|write_text", true, "main", true},
      {"plugin:opener|open_path", true, "main", false},
      {"plugin:opener|open_url", true, "main", true},
      {"plugin:window-state|restore_state", true, "main", true},
      {"plugin:deep-link|register", true, "main", false},
      // The shell's own commands are the invoke gate's to judge, never granted here.
      {"renderer_ready", true, "main", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(capability_allows(c.key, c.local, c.webview), c.allowed) << c.key << " from " << c.webview;
}

TEST(MainCapability, OpenerScopeTakesWebPagesAndMailLinksOnly) {
  for (const char* url : {"https://zelvo.ai/release", "http://127.0.0.1:8888/", "mailto:help@zelvo.ai"})
    EXPECT_TRUE(opener_scope_allows(url)) << url;
  // A web scheme alone is not enough: "https:" with nothing after it is refused, as is the empty
  // string.
  for (const char* url : {"tel:+123", "file:///etc/passwd", "zelvo://run", "javascript:alert(1)", "", "https:"})
    EXPECT_FALSE(opener_scope_allows(url)) << url;
}
