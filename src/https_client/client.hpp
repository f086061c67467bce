#pragma once
// GET requests to the update server over HTTPS (libcurl). Certificates are
// checked against the system's trust store; redirects are followed, to
// HTTPS only; proxies come from the environment as libcurl reads them.
// Separate from the loopback client, which never leaves the machine.
//
// `get` blocks the calling thread: call it from a runtime task or a
// blocking worker, never on the main thread.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "util/result.hpp"

namespace zelvo::https_client {

struct Settings {
  // The whole request, from connecting until the body has been read; none
  // for transfers of open length (a package download).
  std::optional<std::chrono::milliseconds> timeout = std::chrono::seconds(10);
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(10);
  // A transfer that moves no byte for this long fails.
  std::optional<std::chrono::seconds> stall_timeout;
  // Trusted certificates in place of the system's store (tests).
  std::optional<std::filesystem::path> ca_file;
};

struct ResponseHead {
  std::uint16_t status = 0;
  // Announced by Content-Length; none for a chunked or open-ended body.
  std::optional<std::uint64_t> content_length;
  bool success() const { return status >= 200 && status <= 299; }
  // "404 Not Found"
  std::string status_text() const;
};

struct Failure {
  enum class Stage {
    Request,  // nothing was answered: connecting, TLS, the time-out, a broken answer head
    Body,     // the head arrived, reading the body failed
  };
  Stage stage = Stage::Request;
  std::string message;
  // The answer's head, for a failure while its body was read.
  std::optional<ResponseHead> head;
};

// Receives the body of a successful (2xx) answer piece by piece, with the
// head; returning false ends the transfer as a failure. Bodies of other
// statuses are dropped.
using BodySink = std::function<bool(std::span<const std::uint8_t> piece, const ResponseHead& head)>;

using Outcome = std::variant<ResponseHead, Failure>;

class Client {
 public:
  // Fails only when libcurl cannot make a handle.
  static Result<Client> create(Settings settings);

  Outcome get(const std::string& url, const std::vector<std::pair<std::string, std::string>>& headers,
              const BodySink& sink) const;

  const Settings& settings() const { return settings_; }

 private:
  explicit Client(Settings settings) : settings_(std::move(settings)) {}
  Settings settings_;
};

}  // namespace zelvo::https_client
