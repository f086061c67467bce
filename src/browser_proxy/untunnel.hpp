#pragma once
// What travels inside a port-80 tunnel that was answered early: a plain
// HTTP request, which is then checked and routed on its own, or anything
// else (TLS, or bytes that merely look like HTTP), which stays a tunnel to
// the CONNECT's host and port.

#include <string>
#include <string_view>

#include "browser_proxy/request_head.hpp"

namespace zelvo::browser_proxy {

struct TunnelStart {
  enum class Kind {
    NeedMore,
    Plain,     // `request` replaces the CONNECT; `leftover` follows its head
    NotPlain,  // the CONNECT stays; every byte read is the leftover
    GiveUp,    // over the head limit without an end: close without an answer
  };
  Kind kind = Kind::NeedMore;
  Request request;
};

// Judges the bytes read from the tunnel so far, from the first byte on.
TunnelStart judge_tunnel_start(std::string_view buffer, const Request& connect, std::string& leftover);

}  // namespace zelvo::browser_proxy
