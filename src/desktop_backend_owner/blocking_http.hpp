#pragma once
// The blocking loopback exchange under the names the adopted-backend stop
// uses; see loopback_http/raw_exchange.hpp.

#include "loopback_http/raw_exchange.hpp"

namespace zelvo::desktop_backend_owner {

using loopback_http::http_request_blocking;
using loopback_http::parse_http_response;
using loopback_http::RawExchangeSettings;
using loopback_http::RawResponse;

}  // namespace zelvo::desktop_backend_owner
