// Matching a client IP against a list of single addresses and CIDR ranges
// (the superuser allow-list, the rate-limit exclusions).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tw::apis {

// Whether `ip` equals one of the addresses or falls in one of the ranges of
// `entries`. IPv4 and IPv6 never match each other (an IPv4-mapped IPv6
// address counts as its IPv4 form); entries that parse as neither are
// skipped.
bool IPInList(std::string_view ip, const std::vector<std::string>& entries);

}  // namespace tw::apis
