// What start-up does before the application exists: the page policy widened
// with the configured model-hub endpoints, and the web views' caches cleared
// once per version.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "main/csp_widening.hpp"
#include "main/webview_cache.hpp"
#include "test_env.hpp"

using namespace zelvo::startup;
namespace fs = std::filesystem;

namespace {
const std::string kPolicy =
    "default-src 'self'; connect-src 'self' ipc: https://hub.example; img-src 'self' data:; "
    "media-src 'self' blob:; style-src 'self'";

std::optional<std::string> widened(std::vector<std::optional<std::string>> candidates) {
  std::optional<std::string> policy = kPolicy;
  widen_policy(policy, csp_sources(candidates));
  return policy;
}
}  // namespace

TEST(PolicyWidening, SourcesFromCandidates) {
  struct Case {
    const char* candidate;
    const char* source;  // nullptr: refused
  };
  const Case cases[] = {
      {"mirror.example/", "https://mirror.example"},
      {"  HTTPS://mirror.example:8443/api/  ", "https://mirror.example:8443"},
      {"HTTP://127.0.0.1:8080/some/path", "http://127.0.0.1:8080"},
      {"http://[0:0:0:0:0:0:0:1]:9000", "http://[::1]:9000"},
      {"http://localhost:5000", "http://localhost:5000"},
      {"http://hub.localhost", "http://hub.localhost"},
      {"https://[2001:db8::1]", "https://[2001:db8::1]"},
      {"http://example.com", nullptr},
      {"http://128.0.0.1", nullptr},
      {"https://user@mirror.example", nullptr},
      {"https://mirror.example/?q=1", nullptr},
      {"https://mirror.example#top", nullptr},
      {"https://*.mirror.example", nullptr},
      {"https://mirror.example:80a", nullptr},
      {"https://mirror.example:", nullptr},
      {"https://mirror.example'; script-src *", nullptr},
      {"ftp://mirror.example", nullptr},
      {"https://", nullptr},
      {"   ", nullptr},
  };
  for (const auto& c : cases) {
    const auto sources = csp_sources({std::string(c.candidate)});
    if (c.source)
      EXPECT_EQ(sources, std::vector<std::string>{c.source}) << c.candidate;
    else
      EXPECT_TRUE(sources.empty()) << c.candidate << " gave " << (sources.empty() ? "" : sources.front());
  }
}

TEST(PolicyWidening, HttpsGoesToConnectOnlyAndLoopbackHttpAlsoToImagesAndMedia) {
  EXPECT_EQ(widened({"mirror.example/", std::nullopt, std::nullopt, std::nullopt}),
            "default-src 'self'; connect-src 'self' ipc: https://hub.example https://mirror.example; "
            "img-src 'self' data:; media-src 'self' blob:; style-src 'self'");
  EXPECT_EQ(widened({"http://127.0.0.1:8080", std::nullopt, "http://127.0.0.1:8080/", std::nullopt}),
            "default-src 'self'; connect-src 'self' ipc: https://hub.example http://127.0.0.1:8080; "
            "img-src 'self' data: http://127.0.0.1:8080; media-src 'self' blob: http://127.0.0.1:8080; "
            "style-src 'self'");
  // Already listed: not repeated, but the directive is rebuilt with single spaces.
  std::optional<std::string> policy = "connect-src  'self'   https://hub.example ;img-src x";
  widen_policy(policy, csp_sources({"https://hub.example"}));
  EXPECT_EQ(policy, "connect-src 'self' https://hub.example; img-src x");
  // A policy without the directive is left as it was; so is one with nothing to add.
  policy = "default-src 'self' ;  ";
  widen_policy(policy, csp_sources({"https://mirror.example"}));
  EXPECT_EQ(policy, "default-src 'self' ;  ");
  EXPECT_EQ(widened({"http://example.com", std::nullopt, std::nullopt, std::nullopt}), kPolicy);
}

TEST(PolicyWidening, CandidatesComeFromTheEnvironmentInOrder) {
  zt::TempDir home;
  zt::ScopedEnv h("HOME", home.path().string());
  zt::ScopedEnv endpoint("HF_ENDPOINT", "http://127.0.0.1:8080");
  zt::ScopedEnv datasets("HF_DATASETS_SERVER", std::nullopt);
  auto candidates = csp_candidates();
  ASSERT_EQ(candidates.size(), 4u);
  EXPECT_EQ(candidates[0], "http://127.0.0.1:8080");
  EXPECT_EQ(candidates[1], std::nullopt);
  // No ownership record in this home: the policy stays byte for byte.
  zt::ScopedEnv none("HF_ENDPOINT", std::nullopt);
  std::optional<std::string> policy = kPolicy;
  widen_policy(policy, csp_sources(csp_candidates()));
  EXPECT_EQ(policy, kPolicy);
}

TEST(WebviewCache, ClearedOncePerVersionAndNeverUnderAnotherInstance) {
  // Each start is a process of its own: the lock lives as long as it does.
  auto start = [](const fs::path& dir, const char* version) {
    zt::in_child([&] { clear_webview_cache_once(dir, version); });
  };
  zt::TempDir data;
  const fs::path dir = data.path() / "ai.zelvo.desktop";
  auto fill = [&] {
    for (const char* name : {"WebKitCache", "CacheStorage", "serviceworkers"}) {
      fs::create_directories(dir / name / "inner");
      zt::write_file(dir / name / "inner" / "entry", "cached");
    }
  };

  // Another process owns the data: nothing is touched, no marker appears.
  fill();
  {
    const int held = ::open((dir / kWebviewCacheLockFile).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
    start(dir, "2026.10.11-yarv.2");
    ::close(held);
  }
  EXPECT_TRUE(fs::exists(dir / "CacheStorage" / "inner" / "entry"));
  EXPECT_FALSE(fs::exists(dir / kWebviewCacheMarkerFile));

  // The first start of a version clears all three and writes the marker.
  start(dir, "2026.10.11-yarv.2");
  for (const char* name : {"WebKitCache", "CacheStorage", "serviceworkers"}) EXPECT_FALSE(fs::exists(dir / name)) << name;
  EXPECT_EQ(zt::read_file(dir / kWebviewCacheMarkerFile), "2026.10.11-yarv.2");

  // Later starts of the same version keep what the web views cached since,
  // also when the marker gained white space.
  fill();
  zt::write_file(dir / kWebviewCacheMarkerFile, "2026.10.11-yarv.2 \n");
  start(dir, "2026.10.11-yarv.2");
  EXPECT_TRUE(fs::exists(dir / "serviceworkers" / "inner" / "entry"));

  // A new version clears again.
  start(dir, "2026.10.12-yarv.1");
  EXPECT_FALSE(fs::exists(dir / "WebKitCache"));
  EXPECT_EQ(zt::read_file(dir / kWebviewCacheMarkerFile), "2026.10.12-yarv.1");
}
