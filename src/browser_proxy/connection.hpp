#pragma once
// Serving one browser connection of the egress proxy, from its first byte
// to its close: the request head, the early answer of a port-80 tunnel, the
// granted local origin, the routes, the private-address refusal, the
// handshake with an upstream proxy, and the relay.
//
// Include only in .cpp files and tests: asio is heavy.

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "browser_proxy/engine.hpp"
#include "browser_proxy/request_head.hpp"
#include "browser_proxy/routes.hpp"
#include "web_url/url.hpp"

namespace zelvo::browser_proxy {

using asio::ip::tcp;

// One HTTP head and the bytes that came after it in the same reads; none on
// a read error, an end of stream before the empty line, more than 16,384
// bytes without it, or a head that is not UTF-8. No time limit of its own.
asio::awaitable<std::optional<std::pair<std::string, std::string>>> read_head(tcp::socket& stream);

// Writes the proxy's own answer with `status` in full.
asio::awaitable<std::error_code> reply(tcp::socket& stream, std::string_view status);

// Resolves a name on the engine's look-up pool; none when the waiting
// coroutine was cancelled first.
asio::awaitable<std::optional<Result<std::vector<asio::ip::address>>>> look_up(Engine& engine, std::string name,
                                                                                 std::uint16_t port);

// The answers of a name decide: true when the target must be refused.
asio::awaitable<bool> answers_are_private(Engine& engine, std::vector<asio::ip::address> addresses);

// The first of the addresses that connects, each tried for at most the
// per-address limit, in the order given; none when all fail.
asio::awaitable<std::optional<tcp::socket>> dial(Engine& engine, std::vector<tcp::endpoint> endpoints);

// The ordered routes of one request; never empty.
asio::awaitable<Routes> routes(Engine& engine, const Proxies& proxies, const Request& request);

// How a route attempt ended.
enum class Outcome {
  Connected,
  TryNext,  // the next route may still work
  Failed,   // stop: 502
  Refused,  // stop: the target is private, 403
};

struct Attempt {
  Outcome outcome = Outcome::Failed;
  std::optional<tcp::socket> stream;
  std::string early;  // bytes the next hop sent before the relay

  static Attempt ended(Outcome outcome) { return {outcome, std::nullopt, {}}; }
};

// The direct route: host check, one name look-up, answer check, and a dial
// of exactly the addresses that were checked.
asio::awaitable<Attempt> connect_within(Engine& engine, const Request& request);

// An upstream route: host and answer checks, then the proxy's handshake.
asio::awaitable<Attempt> connect_via(Engine& engine, const Upstream& upstream, const Request& request);

// The whole life of one browser connection. A local proxy passes its
// granted origin; the global proxy none. `head_read` is called once the
// browser's request head is whole.
asio::awaitable<void> serve_with_local(Engine& engine, tcp::socket client, Proxies proxies,
                                       std::optional<web_url::Origin> origin, std::function<void()> head_read = {});

// Copies bytes both ways until both sides ended; a side's end of stream is
// passed on as a half close.
asio::awaitable<void> relay(tcp::socket& client, tcp::socket& hop);

}  // namespace zelvo::browser_proxy
