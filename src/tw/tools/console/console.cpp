/*
 * Writes text to a stream wrapped in ANSI colour codes only when the stream is a terminal and
 * NO_COLOR is unset or empty. It also keeps a process-wide override for where standard output
 * goes.
 */
#include "tw/tools/console/console.h"

#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>

namespace tw::console {

namespace {
std::atomic<std::FILE*> g_out{nullptr};

const char* Code(Color c) {
  switch (c) {
    case Color::Green: return "\x1b[32m";
    case Color::Yellow: return "\x1b[33m";
    case Color::Red: return "\x1b[31m";
    case Color::Grey: return "\x1b[90m";
    case Color::GreenHeader: return "\x1b[30;42m";
    case Color::None: break;
  }
  return "";
}
}  // namespace

bool IsTerminal(std::FILE* stream) {
  // NO_COLOR is read once, on the first call; a set but empty NO_COLOR still allows colour.
  static const bool noColor = std::getenv("NO_COLOR") && *std::getenv("NO_COLOR");
  return !noColor && isatty(fileno(stream));
}

void RedirectStdout(std::FILE* stream) { g_out = stream; }

std::FILE* Out() {
  auto* f = g_out.load();
  return f ? f : stdout;
}

std::string Paint(std::FILE* stream, Color c, std::string_view text) {
  if (c == Color::None || !IsTerminal(stream)) return std::string(text);
  return std::string(Code(c)) + std::string(text) + "\x1b[0m";
}

void Write(std::FILE* stream, Color c, std::string_view text) {
  if (c == Color::None || !IsTerminal(stream)) {
    std::fwrite(text.data(), 1, text.size(), stream);
  } else {
    // Keep a trailing newline outside the colour so a background does not
    // bleed into the next line.
    std::string_view body = text, tail;
    while (!body.empty() && body.back() == '\n') body.remove_suffix(1);
    // For "ok\n\n" the body is "ok" and the tail is "\n\n", so the reset code lands before the
    // newlines.
    tail = text.substr(body.size());
    std::string s = std::string(Code(c)) + std::string(body) + "\x1b[0m" + std::string(tail);
    std::fwrite(s.data(), 1, s.size(), stream);
  }
  // Both the plain and the coloured path are flushed after each write.
  std::fflush(stream);
}

}  // namespace tw::console
