#pragma once
// The application context as shared state: commands that need the product's
// name, identifier, version or deep-link schemes borrow the one context
// start-up built, never a copy of it.

#include <memory>

#include "context/app_context.hpp"

namespace zelvo::startup {

struct AppContextState {
  std::shared_ptr<const context::AppContext> context;
};

}  // namespace zelvo::startup
