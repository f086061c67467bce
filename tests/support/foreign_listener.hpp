#pragma once
// A TCP listener of another local user (nobody, 65534) on 127.0.0.1, in a
// forked child: what a second user waiting in bind() for a backend port
// would hold. Starting one needs root. It accepts whatever connects, keeps
// every byte sent to it (closing a connection once it has been quiet for a
// moment) and tells on `finish()` what reached it.
//
//   zt::ForeignListener foreign(port);   // takes over `port` once it is free
//   ... the code under test ...
//   const auto seen = foreign.finish();
//   EXPECT_EQ(seen->bytes, "");

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace zt {

class ForeignListener {
 public:
  // Any free port for 0; otherwise exactly `port`, taken as soon as whoever
  // held it has let it go (waits up to 10 s; SO_REUSEADDR, so connections
  // of the previous holder in TIME_WAIT do not keep it).
  explicit ForeignListener(std::uint16_t port = 0);
  ~ForeignListener();
  ForeignListener(const ForeignListener&) = delete;
  ForeignListener& operator=(const ForeignListener&) = delete;

  // 0 when the listener could not start.
  std::uint16_t port() const { return port_; }

  struct Seen {
    int connections = 0;
    std::string bytes;  // everything sent to it, all connections in order
  };
  // Ends the listener; none when it failed.
  std::optional<Seen> finish();

 private:
  pid_t pid_ = -1;
  int go_ = -1;
  int result_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace zt
