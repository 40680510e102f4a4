#include "tw/tools/types/quote.h"

#include <cstdint>
#include <optional>

#include <fmt/format.h>

namespace tw::types {

namespace {

struct Rune {
  char32_t cp;
  size_t width;
};

// Decodes one UTF-8 sequence at the start of s; nothing for an invalid,
// overlong, truncated or surrogate sequence.
std::optional<Rune> DecodeRune(std::string_view s) {
  auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return Rune{b0, 1};
  size_t width;
  char32_t cp, min;
  if ((b0 & 0xE0) == 0xC0) {
    width = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    width = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    width = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (s.size() < width) return std::nullopt;
  for (size_t i = 1; i < width; ++i) {
    auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = cp << 6 | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  return Rune{cp, width};
}

// Whether a code point is shown as is. Beyond ASCII this leaves out the C1
// controls, the spaces other than U+0020, the common invisible format marks,
// private-use code points and noncharacters; unassigned code points count
// as printable.
bool IsPrint(char32_t r) {
  if (r < 0x80) return r >= 0x20 && r != 0x7F;
  if (r < 0xA0 || r == 0xA0 || r == 0xAD) return false;
  if (r == 0x1680 || r == 0x180E) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;   // private use
  if (r >= 0xF0000) return false;                  // private use planes
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;   // noncharacters
  if ((r & 0xFFFE) == 0xFFFE) return false;        // U+xxFFFE, U+xxFFFF
  return true;
}

}  // namespace

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  while (!s.empty()) {
    auto rune = DecodeRune(s);
    if (!rune) {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", static_cast<unsigned char>(s[0]));
      s.remove_prefix(1);
      continue;
    }
    char32_t r = rune->cp;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (IsPrint(r)) {
      out += s.substr(0, rune->width);
    } else {
      switch (r) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default: {
          auto v = static_cast<uint32_t>(r);
          if (r < 0x20 || r == 0x7F) {
            fmt::format_to(std::back_inserter(out), "\\x{:02x}", v);
          } else if (r < 0x10000) {
            fmt::format_to(std::back_inserter(out), "\\u{:04x}", v);
          } else {
            fmt::format_to(std::back_inserter(out), "\\U{:08x}", v);
          }
        }
      }
    }
    s.remove_prefix(rune->width);
  }
  out += '"';
  return out;
}

}  // namespace tw::types
