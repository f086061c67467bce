#pragma once
// Another local user's (nobody, 65534) end of a TCP connection on
// 127.0.0.1 (a listener may take another address, such as ::1), in a
// forked child. Starting one needs root.
//
// ForeignListener: what a second user waiting in bind() for a backend port
// would hold. It accepts whatever connects, keeps
// every byte sent to it (closing a connection once it has been quiet for a
// moment) and tells on `finish()` what reached it.
//
//   zt::ForeignListener foreign(port);   // takes over `port` once it is free
//   ... the code under test ...
//   const auto seen = foreign.finish();
//   EXPECT_EQ(seen->bytes, "");

#include <netinet/in.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace zt {

class ForeignListener {
 public:
  // Any free port for 0; otherwise exactly `port`, taken as soon as whoever
  // held it has let it go (waits up to 10 s; SO_REUSEADDR, so connections
  // of the previous holder in TIME_WAIT do not keep it). `address` is a
  // numeric IPv4 or IPv6 address.
  explicit ForeignListener(std::uint16_t port = 0, const std::string& address = "127.0.0.1");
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

// A client to 127.0.0.1:port: what a second user on the machine would send
// to one of the shell's loopback listeners. It connects, sends its request,
// and reads until the server closes the connection or the time limit
// passes; `finish()` tells what came back.
//
//   zt::ForeignClient other(proxy_port, "GET http://example.com/ HTTP/1.1\r\n\r\n");
//   const auto seen = other.finish();
//   EXPECT_EQ(seen->received, "");
class ForeignClient {
 public:
  ForeignClient(std::uint16_t port, std::string request,
                std::chrono::milliseconds limit = std::chrono::seconds(10));
  ~ForeignClient();
  ForeignClient(const ForeignClient&) = delete;
  ForeignClient& operator=(const ForeignClient&) = delete;

  // The client's own end once connected (as getsockname gives it); a zero
  // port when it could not connect.
  const sockaddr_in& local() const { return local_; }

  struct Seen {
    std::string received;  // everything the server sent
    bool closed = false;   // the server closed (or reset) the connection within the limit
  };
  // Waits for the client's end; none when it failed.
  std::optional<Seen> finish();

 private:
  pid_t pid_ = -1;
  int result_ = -1;
  sockaddr_in local_{};
};

}  // namespace zt
