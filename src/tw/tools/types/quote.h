// Quote: a string as a double-quoted literal with the escapes of the "%q"
// verb of the system's message formats, so error texts can show user input
// unambiguously.
#pragma once

#include <string>
#include <string_view>

namespace tw::types {

// Printable characters (UTF-8) are kept; `"` and `\` are backslash-escaped;
// \a \b \f \n \r \t \v use their short forms; other control characters
// become \xNN, other non-printable code points \uNNNN or \UNNNNNNNN, and
// bytes that are not valid UTF-8 \xNN.
std::string Quote(std::string_view s);

}  // namespace tw::types
