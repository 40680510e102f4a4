// Small helpers for names that go into generated SQL: random suffixes for
// parameter and alias names, and the column sanitiser.
#pragma once

#include <initializer_list>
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

// Whether `s` equals `lower` (all lower-case) ignoring ASCII letter case.
bool EqualsFolded(std::string_view s, std::string_view lower);

// The pieces joined into one string, allocated once.
std::string Cat(std::initializer_list<std::string_view> parts);

}  // namespace tw::search
