// Small helpers for names that go into generated SQL: random suffixes for
// parameter and alias names, and the column sanitiser.
#pragma once

#include <string>
#include <string_view>

namespace tw::search {

// `n` random characters of [A-Za-z0-9] (a per-thread generator seeded from
// the system's random source).
std::string RandomSuffix(size_t n = 8);

// Keeps letters, digits, "_", ".", "*", "-", "@" and "#"; drops the rest.
std::string SanitizeColumn(std::string_view name);

// `s` with the ASCII letters A-Z lower-cased.
std::string Lower(std::string_view s);

}  // namespace tw::search
