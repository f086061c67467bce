// Xvfb resets itself whenever its last client leaves and refuses new
// connections while it does. Every case starts GTK in a fresh child, so
// without a client that stays, a child can arrive mid-reset and find no
// display. This holds one connection for the whole run.

#include <gtest/gtest.h>
#include <xcb/xcb.h>

namespace {

class KeepDisplayOpen : public ::testing::Environment {
 public:
  void SetUp() override {
    connection_ = xcb_connect(nullptr, nullptr);
    ASSERT_EQ(xcb_connection_has_error(connection_), 0) << "no X display to hold open";
  }
  void TearDown() override {
    if (connection_) xcb_disconnect(connection_);
  }

 private:
  xcb_connection_t* connection_ = nullptr;
};

[[maybe_unused]] ::testing::Environment* const kKeepDisplayOpen =
    ::testing::AddGlobalTestEnvironment(new KeepDisplayOpen);

}  // namespace
