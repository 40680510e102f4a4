// Coloured console output for people: success in green, warnings in yellow,
// errors in red, SQL echo in grey. Colour is used only when the stream is a
// terminal (and NO_COLOR is unset); otherwise the text is written plain.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tw::console {

enum class Color { None, Green, Yellow, Red, Grey, GreenHeader };

bool IsTerminal(std::FILE* stream);
// Every console write of the process goes to `stream` from now on when
// standard output must stay clean (a protocol on stdout).
void RedirectStdout(std::FILE* stream);
// Standard output, or what it was redirected to.
std::FILE* Out();

void Write(std::FILE* stream, Color c, std::string_view text);
// `text` wrapped in the colour's codes when `stream` is a terminal, as is
// otherwise (for lines built from several coloured parts).
std::string Paint(std::FILE* stream, Color c, std::string_view text);

template <class... Args>
void Print(std::FILE* stream, Color c, fmt::format_string<Args...> f, Args&&... args) {
  Write(stream, c, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace tw::console
