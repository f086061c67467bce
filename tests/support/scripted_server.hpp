#pragma once
// A TCP server on 127.0.0.1 (or another numeric address, such as ::1;
// ephemeral port) that plays scripted answers:
// for each accepted connection it reads the request (head and
// Content-Length body), records the raw bytes, then runs that connection's
// steps (send bytes, pause, stall) and closes. For transport tests that must
// control every byte or every delay.
//
//   zt::ScriptedServer server({zt::ScriptedReply::bytes("HTTP/1.1 204 No Content\r\n\r\n")});
//   ... request to server.port() ...
//   EXPECT_EQ(server.requests().at(0), "GET / HTTP/1.1\r\n...");

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace zt {

struct ScriptedReply {
  struct Step {
    std::string bytes;
    std::chrono::milliseconds pause_before{0};
    // Raw mode: read exactly this many bytes (recorded) before sending.
    std::size_t read_before = 0;
  };
  std::vector<Step> steps;
  // After the steps: keep the connection open without sending anything
  // until the server is destroyed (or the peer closes).
  bool stall = false;
  // Do not read the request before answering (and record nothing).
  bool skip_request = false;
  // For binary protocols (SOCKS): no HTTP head is read; each step reads
  // its `read_before` bytes, and after the last step everything the peer
  // still sends is recorded until it closes or is silent for `linger`.
  bool raw = false;
  std::chrono::milliseconds linger{0};

  static ScriptedReply bytes(std::string b) { return ScriptedReply{{{std::move(b), {}}}, false, false}; }
  // Never answers.
  static ScriptedReply silent() { return ScriptedReply{{}, true, false}; }
  // A raw conversation: (bytes to read, bytes to answer) in turn.
  static ScriptedReply conversation(std::vector<std::pair<std::size_t, std::string>> turns,
                                    std::chrono::milliseconds linger = std::chrono::milliseconds(200)) {
    ScriptedReply reply;
    reply.raw = true;
    reply.linger = linger;
    for (auto& [read, answer] : turns) reply.steps.push_back({std::move(answer), {}, read});
    return reply;
  }
};

class ScriptedServer {
 public:
  // Connection i plays replies[i]; later connections replay the last one.
  explicit ScriptedServer(std::vector<ScriptedReply> replies, const std::string& address = "127.0.0.1");
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  std::uint16_t port() const;
  std::vector<std::string> requests() const;  // raw bytes, in accept order (raw mode: as they arrive)
  std::size_t connections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// A port on 127.0.0.1 that refuses connections at once: bound, never
// listening, held until destroyed (nobody else can take it meanwhile).
class RefusingPort {
 public:
  RefusingPort();
  ~RefusingPort();
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

// A port that accepts connections (in the kernel's backlog) and never reads
// or answers.
class SilentPort {
 public:
  SilentPort();
  ~SilentPort();
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;
  std::uint16_t port() const { return port_; }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace zt
