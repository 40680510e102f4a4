// The "excerpt" field modifier: the plain text of an HTML value, cut to a
// number of characters.
#pragma once

#include <string>
#include <string_view>

namespace tw::picker {

// The text nodes of `html` (entities decoded, script and style content
// dropped) with white space runs collapsed to one blank and trimmed.
std::string PlainText(std::string_view html);

// PlainText cut to at most `max` characters (UTF-8 code points), trimmed,
// with "..." appended when it was cut and `withEllipsis` is set.
std::string Excerpt(std::string_view html, size_t max, bool withEllipsis);

}  // namespace tw::picker
