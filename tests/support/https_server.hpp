#pragma once
// An HTTPS server on 127.0.0.1 (ephemeral port) for the update tests: a
// certificate authority and a server certificate for 127.0.0.1 and
// localhost are made fresh for each server (OpenSSL), the authority's
// certificate lands in a file the client under test is told to trust, and
// each path answers with a fixed reply, its body framed by Content-Length
// or chunked. A reply can hold its body after some bytes until the test
// releases it, to look at the client's state mid-transfer.
//
//   zt::HttpsServer server;
//   server.route("/yarv/desktop/latest.json", zt::HttpsReply::json(feed));
//   settings.ca_file = server.ca_file();  // and the origin server.origin()

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zt {

struct HttpsReply {
  enum class Framing { ContentLength, Chunked };
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  Framing framing = Framing::ContentLength;
  // Bytes per write (and per chunk when chunked).
  std::size_t piece = 16 * 1024;
  // Send this many body bytes, then wait for `release_paused()`.
  std::optional<std::size_t> pause_after;

  static HttpsReply json(std::string text) {
    HttpsReply r;
    r.headers = {{"Content-Type", "application/json"}};
    r.body = std::move(text);
    return r;
  }
  static HttpsReply bytes(std::string data, Framing framing = Framing::ContentLength) {
    HttpsReply r;
    r.headers = {{"Content-Type", "application/octet-stream"}};
    r.body = std::move(data);
    r.framing = framing;
    return r;
  }
  static HttpsReply with_status(int status) {
    HttpsReply r;
    r.status = status;
    r.body = "no such thing";
    return r;
  }
};

class HttpsServer {
 public:
  HttpsServer();
  ~HttpsServer();
  HttpsServer(const HttpsServer&) = delete;
  HttpsServer& operator=(const HttpsServer&) = delete;

  // Replaces the reply for `path`; unknown paths answer 404.
  void route(const std::string& path, HttpsReply reply);

  std::uint16_t port() const;
  // "https://127.0.0.1:<port>"
  std::string origin() const;
  // The PEM file of the authority that signed the server's certificate.
  std::filesystem::path ca_file() const;

  // How many requests asked for `path`.
  std::size_t requests(const std::string& path) const;
  // Waits until a reply has sent its bytes up to its pause.
  bool wait_paused(std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Lets every paused reply, and every later one, go on.
  void release_paused();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace zt
