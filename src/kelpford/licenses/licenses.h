// The licences notice of the open-source components linked into kelpford,
// printed by `kelpford licenses`. Its text is generated at build time from
// the list in cmake/Licenses.cmake and the Debian packages' copyright files.
#pragma once

#include <string_view>

namespace kelpford::licenses {

// A heading naming the program, an introduction, then one section per
// component: "<name> <version>", a line of dashes, the licence text.
std::string_view Notice();

}  // namespace kelpford::licenses
