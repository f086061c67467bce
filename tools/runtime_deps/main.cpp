// Writes the Debian package's relation to the libraries the shell opens by
// name at run time, as a substitution variable for dpkg-gencontrol:
//   zelvo-runtime-deps <substvars file>
// writes "zelvo:Depends=<relation>". dpkg-shlibdeps cannot see these
// libraries, so without this line a package would install without them.

#include <cstdio>
#include <fstream>

#include "util/runtime_libraries.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <substvars file>\n", argc > 0 ? argv[0] : "zelvo-runtime-deps");
    return 2;
  }
  std::ofstream out(argv[1], std::ios::trunc);
  out << "zelvo:Depends=" << zelvo::util::debian_depends() << "\n";
  out.close();
  if (!out) {
    std::fprintf(stderr, "zelvo-runtime-deps: could not write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
