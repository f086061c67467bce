// The setup hook's backend ownership id step, in a temporary home.
#include <gtest/gtest.h>

#include <cstdlib>

#include "desktop_backend_owner/root_id.hpp"
#include "logging/log.hpp"
#include "main/setup_steps.hpp"
#include "quarno_home/quarno_home.hpp"
#include "test_env.hpp"

using namespace zelvo;
namespace fs = std::filesystem;

// Runs in a child process because HOME and the home lookup are process-wide and must not leak into
// other tests.
TEST(SetupSteps, OwnershipIdIsCreatedOnlyOnceTheManagedToolExists) {
  zt::TempDir home;
  EXPECT_EQ(zt::run_in_child([&] {
              ::setenv("HOME", home.path().c_str(), 1);
              const fs::path id = desktop_backend_owner::managed_quarno_root_id_path(home.path());
              log::Capture logs;

              startup::ensure_backend_ownership_id();
              EXPECT_FALSE(fs::exists(id)) << "an id was made for an install that does not exist";
              EXPECT_TRUE(logs.records().empty());

              // A file at this path is all that makes the tool count as installed; it is not run
              // here.
              zt::write_file(home / ".zelvo-ai" / "quarno" / "zelvo_quarno" / "bin" / "zelvo", "#!/bin/sh\n");
              startup::ensure_backend_ownership_id();
              const std::string text = zt::read_file(id);
              EXPECT_EQ(text.find_first_not_of("0123456789abcdef\n"), std::string::npos) << text;
              // At least 64 characters, all lower-case hex digits or newlines, as the check above
              // demands.
              EXPECT_GE(text.size(), 64u);
              startup::ensure_backend_ownership_id();
              EXPECT_EQ(zt::read_file(id), text) << "an existing id was replaced";
              EXPECT_TRUE(logs.records().empty());

              // An id that cannot be read is a warning, not a stop.
              fs::remove(id);
              // A directory in the id's place makes reading fail even for a user whom file
              // permissions would not stop.
              fs::create_directories(id);
              startup::ensure_backend_ownership_id();
              EXPECT_TRUE(logs.any_contains("Desktop backend ownership id unavailable: "));

              ::unsetenv("HOME");
              // With HOME unset the lookup is the remaining source of a home directory, so it has
              // to come back empty too.
              quarno_home::set_user_db_home_lookup_for_tests([] { return std::optional<fs::path>(); });
              logs.clear();
              startup::ensure_backend_ownership_id();
              EXPECT_TRUE(logs.contains(log::Level::Warn,
                                        "Desktop backend ownership id unavailable: could not resolve the home directory"));
            }),
            0);
}
