/*
 * Checks how resolved addresses and host names are sorted into public, private and special
 * classes. Address literals are parsed into lists and passed straight to the classifiers, so no
 * name is looked up here. The tests share no state and need no order.
 */
#include "browser_proxy/address_check.hpp"

#include <gtest/gtest.h>

namespace {

namespace bp = zelvo::browser_proxy;

std::vector<asio::ip::address> addresses(std::initializer_list<const char*> texts) {
  std::vector<asio::ip::address> out;
  for (const char* text : texts) out.push_back(asio::ip::make_address(text));
  return out;
}

TEST(ClassifyAnswers, FirstPrivateAnswerDecidesAndOnlyPlainIpv4FakeIpsWait) {
  using C = bp::AnswerClass;
  struct Case {
    std::vector<asio::ip::address> answers;
    C expected;
  };
  const Case cases[] = {
      {addresses({"93.184.216.34", "10.0.0.5"}), C::Private},
      {addresses({"93.184.216.34", "2606:2800:220:1::1"}), C::Public},
      {addresses({"198.18.0.10"}), C::FakeIpRange},
      {addresses({"198.18.0.10", "2606:2800:220:1::1"}), C::FakeIpRange},
      {addresses({"198.18.0.10", "192.168.1.1"}), C::Private},
      {addresses({"::ffff:198.18.0.10"}), C::Private},
      {addresses({"64:ff9b::c612:a"}), C::Private},
      {addresses({"2002:5db8:d822::1"}), C::Private},
      {addresses({"::ffff:93.184.216.34"}), C::Public},
      {addresses({"198.20.0.1"}), C::Public},
      {{}, C::Public},
  };
  for (const auto& c : cases) EXPECT_EQ(bp::classify_answers(c.answers), c.expected) << c.answers.size();
}

TEST(FakeIpProbe, OnlyAnAnswerWhollyInTheRangeShowsAFakeIpResolver) {
  using R = zelvo::Result<std::vector<asio::ip::address>>;
  EXPECT_TRUE(bp::probe_shows_fake_ip(R(addresses({"198.18.3.4", "198.19.255.1"}))));
  EXPECT_FALSE(bp::probe_shows_fake_ip(R(addresses({"198.18.3.4", "93.184.216.34"}))));
  EXPECT_FALSE(bp::probe_shows_fake_ip(R(zelvo::err("Name or service not known"))));
  // An empty answer proves nothing, though no address in it lies outside the range.
  EXPECT_FALSE(bp::probe_shows_fake_ip(R(std::vector<asio::ip::address>{})));
  const auto name = bp::new_probe_name();
  EXPECT_EQ(name.rfind("zelvo-", 0), 0u);
  EXPECT_NE(name, bp::new_probe_name());
}

TEST(PublicHost, UsesTheUrlHostRules) {
  EXPECT_EQ(bp::public_host("example.com").kind, bp::HostCheck::Kind::Public);
  EXPECT_EQ(bp::public_host("printer.local").kind, bp::HostCheck::Kind::Private);
  // Hex 7f is 127 and the last part fills the remaining three bytes, giving 127.0.0.1.
  EXPECT_EQ(bp::public_host("0x7f.1").kind, bp::HostCheck::Kind::Private);
  EXPECT_EQ(bp::public_host("a b").kind, bp::HostCheck::Kind::Invalid);
}

}  // namespace
