/*
 * Turns HTML into one line of plain text and cuts it to a number of code points. PlainText first
 * drops comments, tags and the content of script and style elements, and decodes numeric and six
 * named entities into UTF-8. A second pass then collapses each run of ASCII white space and
 * no-break spaces into one blank, with none left at either end. Excerpt counts code points by
 * skipping UTF-8 continuation bytes, so a cut lands at the start of a character.
 */
#include "tw/tools/picker/excerpt.h"

#include <array>
#include <cctype>
#include <utility>

namespace tw::picker {

namespace {

// Same set as isspace in the C locale, independent of the current locale.
bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void AppendUtf8(std::string& out, unsigned long cp) {
  // Zero, surrogates and values above U+10FFFF all become U+FFFD.
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// Decodes the entity starting at html[i] ('&'); returns the characters
// consumed (0 when it is not a known entity).
size_t DecodeEntity(std::string_view html, size_t i, std::string& out) {
  size_t semi = html.find(';', i);
  // The ';' must be within 10 characters of the '&'; otherwise 0 is returned and the caller copies
  // the '&' as text.
  if (semi == std::string_view::npos || semi - i > 10) return 0;
  std::string_view name = html.substr(i + 1, semi - i - 1);
  if (name.size() > 1 && name[0] == '#') {
    unsigned long cp = 0;
    bool hex = name[1] == 'x' || name[1] == 'X';
    std::string_view digits = name.substr(hex ? 2 : 1);
    // "&#x;" is rejected here. "&#;" never gets this far, because its name is too short and it
    // falls to the named lookup.
    if (digits.empty()) return 0;
    for (char d : digits) {
      int v;
      if (d >= '0' && d <= '9') {
        v = d - '0';
      } else if (hex && d >= 'a' && d <= 'f') {
        v = d - 'a' + 10;
      } else if (hex && d >= 'A' && d <= 'F') {
        v = d - 'A' + 10;
      } else {
        return 0;
      }
      cp = cp * (hex ? 16 : 10) + unsigned(v);
      // Clamping once out of range keeps cp from growing; AppendUtf8 turns 0x110000 into U+FFFD.
      if (cp > 0x10FFFF) cp = 0x110000;
    }
    AppendUtf8(out, cp);
    // The count runs from '&' through ';', so "&#65;" returns 5 and appends "A".
    return semi - i + 1;
  }
  // These six names are matched case-sensitively, so "&AMP;" stays as text.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kNamed{{
      {"amp", "&"}, {"lt", "<"}, {"gt", ">"}, {"quot", "\""}, {"apos", "'"}, {"nbsp", "\xC2\xA0"},
  }};
  for (const auto& [n, text] : kNamed) {
    if (name == n) {
      out += text;
      return semi - i + 1;
    }
  }
  return 0;
}

}  // namespace

std::string PlainText(std::string_view html) {
  std::string text;
  size_t i = 0;
  while (i < html.size()) {
    char c = html[i];
    if (c == '<') {
      if (html.substr(i, 4) == "<!--") {
        size_t end = html.find("-->", i + 4);
        // An unclosed comment drops the rest of the input. A comment adds no blank, so "a<!---->b"
        // gives "ab".
        i = end == std::string_view::npos ? html.size() : end + 3;
        continue;
      }
      size_t end = html.find('>', i + 1);
      if (end == std::string_view::npos) break;  // an unfinished tag is not text
      std::string_view tag = html.substr(i + 1, end - i - 1);
      i = end + 1;
      size_t nameEnd = 0;
      while (nameEnd < tag.size() && !IsSpace(tag[nameEnd]) && tag[nameEnd] != '/') ++nameEnd;
      std::string name = Lower(tag.substr(0, nameEnd));
      if (name == "script" || name == "style") {
        // Raw text elements: skip to their closing tag.
        std::string lowerRest = Lower(html.substr(i));
        size_t close = lowerRest.find("</" + name);
        // A script or style element without a closing tag drops everything after its start tag.
        if (close == std::string::npos) break;
        size_t closeEnd = html.find('>', i + close);
        i = closeEnd == std::string_view::npos ? html.size() : closeEnd + 1;
      }
      text += ' ';  // tags separate words
      continue;
    }
    if (c == '&') {
      // An '&' that does not start a known entity falls through and is copied as is.
      if (size_t n = DecodeEntity(html, i, text); n > 0) {
        i += n;
        continue;
      }
    }
    text += c;
    ++i;
  }

  // Collapse white space (the no-break space included) and trim.
  std::string out;
  bool pendingSpace = false;
  for (size_t k = 0; k < text.size(); ++k) {
    bool space = IsSpace(text[k]);
    size_t width = 1;
    // The no-break space, whether from "&nbsp;" or literal UTF-8 C2 A0, counts as white space.
    if (!space && text.compare(k, 2, "\xC2\xA0") == 0) {
      space = true;
      width = 2;
    }
    if (space) {
      // A run at the start sets no pending blank, and a pending blank at the end is never written,
      // which trims both ends.
      pendingSpace = !out.empty();
      k += width - 1;
      continue;
    }
    if (pendingSpace) out += ' ';
    pendingSpace = false;
    out += text[k];
  }
  return out;
}

std::string Excerpt(std::string_view html, size_t max, bool withEllipsis) {
  std::string text = PlainText(html);
  size_t count = 0;
  size_t cut = text.size();
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // continuation byte
    // With max 3 on "héllo", the loop counts h, é and l, skipping é's continuation byte, then
    // stops at the second l: "hél".
    if (count == max) {
      cut = i;
      break;
    }
    ++count;
  }
  // Text of at most max characters comes back whole and without the ellipsis.
  if (cut == text.size()) return text;
  text.resize(cut);
  while (!text.empty() && IsSpace(text.back())) text.pop_back();
  if (withEllipsis) text += "...";
  return text;
}

}  // namespace tw::picker
