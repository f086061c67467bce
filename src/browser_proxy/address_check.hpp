#pragma once
// Which targets the egress proxy refuses: private hosts by name or literal,
// and public names whose answers are private (a device on the user's
// network, the loopback interface). Addresses are judged by the one rule set
// the browser tabs use (web_url/address_class.hpp).
//
// One range needs care: 198.18.0.0/15. Fake-IP resolvers (some VPN and
// proxy tools) answer every name with an address from it, so behind one
// every public name lands there. Plain IPv4 answers in that range are
// allowed only when a probe shows that the system resolver is such a
// resolver; the verdict is kept for a while.

#include <asio/ip/address.hpp>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"
#include "web_url/host.hpp"

namespace zelvo::browser_proxy {

// The host test before an early tunnel answer.
struct HostCheck {
  enum class Kind { Public, Invalid, Private };
  Kind kind = Kind::Invalid;
  std::optional<web_url::Host> host;  // when Public
};
HostCheck public_host(std::string_view host_text);

bool ipv4_is_fake_ip(web_url::Ipv4Address address);

enum class AnswerClass {
  Public,
  Private,
  // Nothing private, but plain IPv4 answers in 198.18.0.0/15: the fake-IP
  // verdict decides.
  FakeIpRange,
};
// Goes through the answers in resolver order; the first private one
// decides. IPv4-mapped and NAT64 forms of fake-IP addresses are private:
// the exception is only for plain IPv4 answers.
AnswerClass classify_answers(const std::vector<asio::ip::address>& addresses);

// A fresh name no registry holds: "zelvo-" and a random 64-bit number in
// lower-case hexadecimal, under "com".
std::string new_probe_name();

// Whether the probe's answer shows a fake-IP resolver: it resolved, and
// every address is plain IPv4 inside 198.18.0.0/15.
bool probe_shows_fake_ip(const Result<std::vector<asio::ip::address>>& answer);

// The cached fake-IP verdict, shared by every connection of one engine.
class FakeIpVerdict {
 public:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    Clock::time_point taken;
    bool fake_ip = false;
  };
  std::optional<Entry> get() const;
  void store(Entry entry);

 private:
  mutable std::mutex mutex_;
  std::optional<Entry> entry_;
};

}  // namespace zelvo::browser_proxy
