/*
 * Serves canned replies over TLS on loopback, with one thread that accepts connections and a
 * worker for each connection. The constructor makes the certificates, writes the authority's to
 * disk, binds the port and only then starts accepting; a worker reads one request head, copies the
 * route's reply and sends it piece by piece. Routes, counts, pause state and open descriptors are
 * shared under one mutex, and one condition variable carries both "a reply has paused" and "go on
 * or stop". Destruction ends accepting first, then breaks connections and joins the workers.
 */
#include "https_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <map>
#include <set>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "test_env.hpp"

namespace zt {

namespace {

[[noreturn]] void fail(const char* what) { throw std::runtime_error(std::string("test HTTPS server: ") + what); }

// The certificate must already have its public key, and the issuer its key identifier, since
// "hash" and "keyid:always" are derived from them. X509_add_ext stores a copy, so ext is freed
// here.
void add_extension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) fail("certificate extension");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

// Without an issuer the certificate signs itself and becomes the authority; with one it is a
// server certificate. The caller frees the result.
X509* make_certificate(EVP_PKEY* key, const char* common_name, X509* issuer, EVP_PKEY* issuer_key, long serial) {
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(common_name), -1, -1, 0);
  X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
  X509* signer = issuer ? issuer : cert;
  add_extension(cert, signer, NID_subject_key_identifier, "hash");
  if (!issuer) {
    add_extension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
    add_extension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    add_extension(cert, signer, NID_authority_key_identifier, "keyid:always");
    add_extension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
    add_extension(cert, signer, NID_ext_key_usage, "serverAuth");
    add_extension(cert, signer, NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
  }
  // Signing comes last because the signature covers the fields and extensions set above.
  if (X509_sign(cert, issuer_key ? issuer_key : key, EVP_sha256()) == 0) fail("signing a certificate");
  return cert;
}

// Chunk sizes are bare hexadecimal: 16384 gives "4000".
std::string hex_size(std::size_t n) {
  char text[32];
  std::snprintf(text, sizeof text, "%zx", n);
  return text;
}

const char* reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 302: return "Found";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Whatever";
  }
}

}  // namespace

struct HttpsServer::Impl {
  TempDir dir;
  SSL_CTX* ctx = nullptr;
  int listen_fd = -1;
  std::uint16_t port = 0;
  // Atomic because the acceptor's loop reads it without the mutex.
  std::atomic<bool> stopping{false};
  std::thread acceptor;

  // Guards the routes, counts, workers, open connections and pause state below.
  mutable std::mutex mutex;
  mutable std::condition_variable changed;
  std::map<std::string, HttpsReply> routes;
  std::map<std::string, std::size_t> counts;
  std::vector<std::thread> workers;
  std::set<int> open_connections;
  bool released = false;
  std::size_t paused = 0;

  void serve(int fd);
  bool send_all(SSL* ssl, std::string_view data);
  bool hold_until_released();
};

bool HttpsServer::Impl::send_all(SSL* ssl, std::string_view data) {
  while (!data.empty()) {
    const int n = SSL_write(ssl, data.data(), static_cast<int>(data.size()));
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Wakes wait_paused(), then sleeps until release or destruction. False means the server is going
// away and the reply must be cut short.
bool HttpsServer::Impl::hold_until_released() {
  std::unique_lock lock(mutex);
  ++paused;
  changed.notify_all();
  changed.wait(lock, [&] { return released || stopping.load(); });
  return !stopping.load();
}

void HttpsServer::Impl::serve(int fd) {
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  // Each way out of serve ends here. Erasing and closing happen under one lock, so the destructor
  // cannot shut down a descriptor number that has since been reused.
  const auto done = [&] {
    SSL_shutdown(ssl);
    SSL_free(ssl);
    std::lock_guard lock(mutex);
    open_connections.erase(fd);
    ::close(fd);
  };
  if (SSL_accept(ssl) <= 0) return done();
  std::string head;
  char buf[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    const int n = SSL_read(ssl, buf, sizeof buf);
    if (n <= 0) return done();
    head.append(buf, static_cast<std::size_t>(n));
  }
  // For "GET /a HTTP/1.1" the spaces are at 3 and 6, which gives the two characters "/a". A query
  // string stays part of the path.
  const std::size_t sp1 = head.find(' ');
  const std::size_t sp2 = head.find(' ', sp1 + 1);
  const std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
  HttpsReply reply;
  {
    // The reply is copied, so a later route() for the same path leaves this transfer alone and
    // sending needs no lock. Unknown paths are counted too.
    std::lock_guard lock(mutex);
    ++counts[path];
    const auto it = routes.find(path);
    reply = it == routes.end() ? HttpsReply::with_status(404) : it->second;
  }
  const bool chunked = reply.framing == HttpsReply::Framing::Chunked;
  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_of(reply.status) + "\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  out += chunked ? "Transfer-Encoding: chunked\r\n" : "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  if (!send_all(ssl, out)) return done();
  std::size_t sent = 0;
  while (sent < reply.body.size()) {
    // piece must be at least 1 for the loop to advance. The second limit makes a write end exactly
    // at the pause: a body of 40000 with piece 16384 and pause_after 20000 goes out as 16384,
    // 3616, pause, 16384, 3616. A pause_after of 0 or beyond the body never pauses.
    std::size_t n = std::min(reply.piece, reply.body.size() - sent);
    if (reply.pause_after && sent < *reply.pause_after) n = std::min(n, *reply.pause_after - sent);
    const std::string_view piece(reply.body.data() + sent, n);
    const bool ok = chunked ? send_all(ssl, hex_size(n) + "\r\n") && send_all(ssl, piece) && send_all(ssl, "\r\n")
                            : send_all(ssl, piece);
    if (!ok) return done();
    sent += n;
    if (reply.pause_after && sent == *reply.pause_after && !hold_until_released()) return done();
  }
  if (chunked) send_all(ssl, "0\r\n\r\n");
  done();
}

HttpsServer::HttpsServer() : impl_(std::make_unique<Impl>()) {
  // A client that hangs up mid-reply must not end the test process.
  std::signal(SIGPIPE, SIG_IGN);
  EVP_PKEY* ca_key = EVP_EC_gen("P-256");
  EVP_PKEY* server_key = EVP_EC_gen("P-256");
  if (!ca_key || !server_key) fail("making keys");
  X509* ca = make_certificate(ca_key, "Zelvo Test Authority", nullptr, nullptr, 1);
  X509* cert = make_certificate(server_key, "127.0.0.1", ca, ca_key, 2);

  FILE* pem = std::fopen(ca_file().c_str(), "w");
  if (!pem) fail("writing the authority's certificate");
  PEM_write_X509(pem, ca);
  std::fclose(pem);

  impl_->ctx = SSL_CTX_new(TLS_server_method());
  if (!impl_->ctx || SSL_CTX_use_certificate(impl_->ctx, cert) != 1 || SSL_CTX_use_PrivateKey(impl_->ctx, server_key) != 1)
    fail("setting up TLS");
  // The context holds its own references to the certificate and key.
  X509_free(cert);
  X509_free(ca);
  EVP_PKEY_free(server_key);
  EVP_PKEY_free(ca_key);

  impl_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (impl_->listen_fd < 0 || ::bind(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(impl_->listen_fd, 64) != 0)
    fail("listening");
  // The port was left at zero, so the kernel picked one; it is read back here.
  socklen_t len = sizeof addr;
  ::getsockname(impl_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len);
  impl_->port = ntohs(addr.sin_port);

  impl_->acceptor = started_thread([impl = impl_.get()] {
    while (!impl->stopping) {
      pollfd p{impl->listen_fd, POLLIN, 0};
      // The timeout bounds how long the acceptor takes to notice stopping.
      if (::poll(&p, 1, 50) <= 0) continue;
      const int fd = ::accept4(impl->listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // The lock spans listing the descriptor and starting its worker, so the worker cannot erase
      // the entry before both are recorded.
      std::lock_guard lock(impl->mutex);
      impl->open_connections.insert(fd);
      impl->workers.push_back(started_thread([impl, fd] { impl->serve(fd); }));
    }
  });
}

HttpsServer::~HttpsServer() {
  impl_->stopping = true;
  impl_->changed.notify_all();
  // With the acceptor gone no worker can be added, so the list taken below is complete.
  impl_->acceptor.join();
  std::vector<std::thread> workers;
  {
    // A worker that still saw stopping as false holds this mutex until it waits, so the notify
    // after this block cannot miss it.
    std::lock_guard lock(impl_->mutex);
    workers.swap(impl_->workers);
    // Unblocks replies waiting on a client that will never read or write.
    for (const int fd : impl_->open_connections) ::shutdown(fd, SHUT_RDWR);
  }
  // Paused replies end at once; the others finish or fail when their peer
  // is gone.
  impl_->changed.notify_all();
  // Joined without the mutex, which each worker needs in order to finish.
  for (auto& w : workers) w.join();
  ::close(impl_->listen_fd);
  SSL_CTX_free(impl_->ctx);
}

void HttpsServer::route(const std::string& path, HttpsReply reply) {
  std::lock_guard lock(impl_->mutex);
  impl_->routes[path] = std::move(reply);
}

std::uint16_t HttpsServer::port() const { return impl_->port; }
std::string HttpsServer::origin() const { return "https://127.0.0.1:" + std::to_string(impl_->port); }
std::filesystem::path HttpsServer::ca_file() const { return impl_->dir / "authority.pem"; }

std::size_t HttpsServer::requests(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  const auto it = impl_->counts.find(path);
  return it == impl_->counts.end() ? 0 : it->second;
}

// The count never falls, so true means that some reply has paused since the start, not that one is
// waiting now.
bool HttpsServer::wait_paused(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mutex);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->paused > 0; });
}

void HttpsServer::release_paused() {
  std::lock_guard lock(impl_->mutex);
  impl_->released = true;
  impl_->changed.notify_all();
}

}  // namespace zt
