/*
 * Judges hosts and resolved addresses for the egress proxy. The host text is tested before any
 * look-up and the resolver's answers after it; when those fall in the fake-IP range, the caller
 * uses the stored verdict or resolves a probe name and stores what that shows.
 */
#include "browser_proxy/address_check.hpp"

#include <fmt/format.h>

#include "util/crypto.hpp"
#include "web_url/address_class.hpp"

namespace zelvo::browser_proxy {

HostCheck public_host(std::string_view host_text) {
  auto host = web_url::parse_host(host_text);
  if (!host) return {HostCheck::Kind::Invalid, std::nullopt};
  if (web_url::host_is_private(*host)) return {HostCheck::Kind::Private, std::nullopt};
  return {HostCheck::Kind::Public, std::move(host)};
}

bool ipv4_is_fake_ip(web_url::Ipv4Address address) { return (address & 0xFFFE0000u) == 0xC6120000u; }

AnswerClass classify_answers(const std::vector<asio::ip::address>& addresses) {
  bool fake_ip = false;
  for (const auto& address : addresses) {
    if (address.is_v6()) {
      if (web_url::ipv6_is_private(address.to_v6().to_bytes())) return AnswerClass::Private;
      continue;
    }
    const auto v4 = address.to_v4().to_uint();
    if (ipv4_is_fake_ip(v4)) {
      fake_ip = true;
      continue;
    }
    if (web_url::ipv4_is_private(v4)) return AnswerClass::Private;
  }
  return fake_ip ? AnswerClass::FakeIpRange : AnswerClass::Public;
}

std::string new_probe_name() {
  std::uint64_t number = 0;
  util::fill_random({reinterpret_cast<std::uint8_t*>(&number), sizeof number});
  return fmt::format("zelvo-{:x}.com", number);
}

bool probe_shows_fake_ip(const Result<std::vector<asio::ip::address>>& answer) {
  if (!answer.ok() || answer->empty()) return false;
  for (const auto& address : *answer) {
    // One address outside the range is enough to deny a fake-IP resolver.
    if (!address.is_v4() || !ipv4_is_fake_ip(address.to_v4().to_uint())) return false;
  }
  return true;
}

std::optional<FakeIpVerdict::Entry> FakeIpVerdict::get() const {
  std::lock_guard lock(mutex_);
  return entry_;
}

void FakeIpVerdict::store(Entry entry) {
  std::lock_guard lock(mutex_);
  entry_ = entry;
}

}  // namespace zelvo::browser_proxy
