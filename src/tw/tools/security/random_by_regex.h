// Random strings that match a regular expression, for generated defaults
// such as record ids ("[a-z0-9]{15}"). Covers the everyday subset of the
// RE2 syntax; draws from the CSPRNG.
#pragma once

#include <string>
#include <string_view>

#include "tw/tools/errors/error.h"

namespace tw::security {

// A random string matched by `pattern`. Understood: literals (UTF-8
// included), escapes (\d \D \w \W \s \S, \n \t \r \f \v, \xHH, \x{H...},
// \Q...\E, an escaped punctuation character), character classes with ranges,
// negation and [:name:] classes, ".", groups ("(", "(?:", "(?P<name>",
// "(?<name>", flag groups such as "(?i)" which are ignored), alternation,
// the quantifiers ? * + {n} {n,} {n,m} (lazy forms too) and the zero-width
// assertions ^ $ \A \z \b \B (ignored). Unbounded quantifiers repeat at most
// `maxRepeat` times (or their minimum, when larger). Negated sets, "." and
// \D \W \S pick from printable ASCII. Malformed or unsupported patterns fail.
Result<std::string> RandomStringByRegex(std::string_view pattern, int maxRepeat = 10);

}  // namespace tw::security
