#pragma once
// The asset table generated from the web interface's build output. It lives
// in its own library (zelvo_web_assets), built only with the executable, so
// that the rest of the shell and its tests build without Node.

#include "context/assets.hpp"

namespace zelvo::context {

const AssetTableData& web_interface_assets();

}  // namespace zelvo::context
