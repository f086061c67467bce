/*
 * Turns the table of run-time libraries into a dlopen name list and a Debian dependency string,
 * keeping the table's order because earlier alternatives are preferred.
 */
#include "util/runtime_libraries.hpp"

namespace zelvo::util {

std::vector<const char*> sonames(const RuntimeLibraryNeed& need) {
  std::vector<const char*> out;
  for (const auto& library : need.alternatives) out.push_back(library.soname);
  return out;
}

std::string debian_depends() {
  std::string out;
  for (const auto& need : kRuntimeLibraries) {
    if (!out.empty()) out += ", ";
    bool first = true;
    for (const auto& library : need.alternatives) {
      if (!first) out += " | ";
      out += library.debian_package;
      // Commas separate needs, bars separate alternatives within one.
      first = false;
    }
  }
  return out;
}

}  // namespace zelvo::util
