#pragma once
// The asset table generated from tests/fixtures/web_bundle.

#include "context/assets.hpp"

namespace zelvo::context::testing {

const AssetTableData& fixture_web_assets();

}  // namespace zelvo::context::testing
