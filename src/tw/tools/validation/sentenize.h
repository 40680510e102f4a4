// Sentenize: turns a short message into a sentence for clients ("cannot be
// blank" -> "Cannot be blank.").
#pragma once

#include <string>
#include <string_view>

namespace tw::validation {

// Trims white space, upper-cases the first letter (ASCII letters only) and
// appends "." unless the text already ends with ".", "!" or "?". The empty
// text stays empty.
std::string Sentenize(std::string_view text);

}  // namespace tw::validation
