#include "browser_proxy/untunnel.hpp"

#include "util/text.hpp"

namespace zelvo::browser_proxy {

TunnelStart judge_tunnel_start(std::string_view buffer, const Request& connect, std::string& leftover) {
  using Kind = TunnelStart::Kind;
  std::size_t letters = 0;
  while (letters < buffer.size() && buffer[letters] >= 'A' && buffer[letters] <= 'Z') ++letters;
  if (letters == buffer.size() && letters < 16) return {Kind::NeedMore, {}};
  // A method in capitals, a space and an origin-form path: anything else
  // (a TLS record, a lower-case method) is no plain request.
  if (letters == 0 || buffer.size() < letters + 2 || buffer[letters] != ' ' || buffer[letters + 1] != '/') {
    return {Kind::NotPlain, {}};
  }
  if (buffer.size() < 4) return {Kind::NeedMore, {}};
  const auto end = buffer.find("\r\n\r\n");
  if (end == std::string_view::npos) return {buffer.size() > kHeadLimit ? Kind::GiveUp : Kind::NeedMore, {}};
  const std::string_view head = buffer.substr(0, end + 4);
  if (!util::is_valid_utf8(head)) return {Kind::NotPlain, {}};

  // An upgrade keeps its connection for the upgraded protocol: it stays a
  // tunnel to the host that was already checked.
  for (std::size_t pos = 0; pos < head.size();) {
    auto nl = head.find("\r\n", pos);
    if (nl == std::string_view::npos) nl = head.size();
    if (util::starts_with(util::to_lower_ascii(head.substr(pos, std::min<std::size_t>(nl - pos, 8))), "upgrade:")) {
      return {Kind::NotPlain, {}};
    }
    pos = nl + 2;
  }

  const auto space = head.find(' ');
  if (space == std::string_view::npos) return {Kind::NotPlain, {}};
  const std::string absolute = std::string(head.substr(0, space)) + " http://" + connect.host + ":" +
                               std::to_string(connect.port) + std::string(head.substr(space + 1));
  auto request = parse(absolute);
  if (!request || request->is_connect() || request->host != connect.host || request->port != connect.port) {
    return {Kind::NotPlain, {}};
  }
  leftover.assign(buffer.substr(end + 4));
  return {Kind::Plain, std::move(*request)};
}

}  // namespace zelvo::browser_proxy
