// Snakecase: names made of words ("User-Agent", "myFile name") as lower
// case words joined by "_".
#pragma once

#include <string>
#include <string_view>

namespace tw::types {

// Words are runs of letters and digits; a lower-to-upper change also
// starts a word: "User-Agent" -> "user_agent", "myFile" -> "my_file".
std::string Snakecase(std::string_view text);

}  // namespace tw::types
