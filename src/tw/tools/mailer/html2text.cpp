/*
 * Converts an HTML mail body to plain text in two passes. The Parser scans the input once with a
 * position and a stack of open elements whose bottom is a nameless root, building an owned node
 * tree; text and attribute values get entities decoded, while raw-text elements keep their content
 * verbatim. Walk then renders the tree into a buffer, using a shared hasText flag that says
 * whether the current line already holds text, which decides where line breaks go and whether
 * leading spaces are dropped.
 */
#include "tw/tools/mailer/html2text.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <set>

namespace tw::mailer {

namespace {

// Void elements never get children: they are not pushed on the open-element stack.
const std::set<std::string, std::less<>> kVoid = {"area", "base", "br",   "col",   "embed", "hr",    "img",
                                                  "input", "link", "meta", "param", "source", "track", "wbr"};
// Elements whose content runs as raw text to the matching end tag, with no entity decoding or tag
// parsing.
const std::set<std::string, std::less<>> kRawText = {"script", "style", "textarea", "title"};
// Elements that don't start a new line when rendered.
const std::set<std::string, std::less<>> kInline = {"a",      "span", "small", "strike", "strong", "sub",
                                                    "sup",    "em",   "b",     "u",      "i"};
// Elements left out of the text together with everything inside them.
const std::set<std::string, std::less<>> kSkipped = {"style",  "script", "iframe", "applet",   "object",
                                                     "svg",    "img",    "button", "form",     "textarea",
                                                     "input",  "select", "option", "template"};

std::string Lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  // Zero, values past the Unicode range and surrogates become U+FFFD. Example: 0xe9 takes the
  // two-byte branch, 0xc0|(0xe9>>6) = 0xc3 and 0x80|(0xe9&0x3f) = 0xa9.
  if (cp == 0 || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) cp = 0xfffd;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

std::string DecodeEntities(std::string_view s) {
  static const std::pair<std::string_view, uint32_t> kNamed[] = {
      {"amp", '&'}, {"lt", '<'}, {"gt", '>'}, {"quot", '"'}, {"apos", '\''}, {"nbsp", 0xa0},
      {"copy", 0xa9}, {"reg", 0xae}, {"hellip", 0x2026}, {"mdash", 0x2014}, {"ndash", 0x2013}};
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out += s[i];
      continue;
    }
    // Only a semicolon within 12 characters of the ampersand ends an entity; otherwise the '&' is
    // copied and scanning resumes right after it, so the rest stays literal.
    size_t semi = s.find(';', i);
    if (semi == std::string_view::npos || semi - i > 12) {
      out += '&';
      continue;
    }
    std::string_view ent = s.substr(i + 1, semi - i - 1);
    bool done = false;
    if (!ent.empty() && ent[0] == '#') {
      uint32_t cp = 0;
      bool hex = ent.size() > 1 && (ent[1] == 'x' || ent[1] == 'X');
      std::string_view digits = ent.substr(hex ? 2 : 1);
      // &#; and &#x; have no digits and stay as text. Example: &#x41; reads 4 then 1 in base 16,
      // giving 65, and appends 'A'.
      bool ok = !digits.empty();
      for (char c : digits) {
        int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
                : hex && std::isxdigit(static_cast<unsigned char>(c)) ? std::tolower(c) - 'a' + 10
                                                                       : -1;
        // Stops once the value has passed the Unicode range, before another multiply could
        // overflow 32 bits.
        if (v < 0 || cp > 0x10ffff) {
          ok = false;
          break;
        }
        cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(v);
      }
      if (ok) {
        AppendUtf8(out, cp);
        done = true;
      }
    } else {
      for (const auto& [name, cp] : kNamed) {
        if (ent == name) {
          AppendUtf8(out, cp);
          done = true;
          break;
        }
      }
    }
    if (done) {
      i = semi;
    } else {
      // Unknown names and bad numbers keep the '&' and let the loop copy the rest of the entity as
      // plain text.
      out += '&';
    }
  }
  return out;
}

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {}

  std::unique_ptr<HtmlNode> Run() {
    auto root = std::make_unique<HtmlNode>();
    // stack_ holds non-owning pointers into the tree owned by root; index 0 is the root and is
    // never popped, so text always has a parent.
    stack_.push_back(root.get());
    while (pos_ < s_.size()) {
      if (s_[pos_] == '<' && pos_ + 1 < s_.size()) {
        char n = s_[pos_ + 1];
        if (n == '!' || n == '?') {
          SkipDeclaration();
          continue;
        }
        if (n == '/') {
          EndTag();
          continue;
        }
        if (std::isalpha(static_cast<unsigned char>(n))) {
          StartTag();
          continue;
        }
      }
      // A '<' that starts no tag, comment or declaration is text; searching from pos_+1 ensures
      // progress even then.
      size_t next = s_.find('<', pos_ + 1);
      if (next == std::string_view::npos) next = s_.size();
      AddText(s_.substr(pos_, next - pos_));
      pos_ = next;
    }
    return root;
  }

 private:
  void AddText(std::string_view raw) {
    auto t = std::make_unique<HtmlNode>();
    t->isText = true;
    t->text = DecodeEntities(raw);
    stack_.back()->children.push_back(std::move(t));
  }

  void SkipDeclaration() {
    // Comments end at "-->", other declarations and processing instructions at the first '>'; an
    // unterminated one swallows the rest.
    if (s_.substr(pos_, 4) == "<!--") {
      size_t end = s_.find("-->", pos_ + 4);
      pos_ = end == std::string_view::npos ? s_.size() : end + 3;
      return;
    }
    size_t end = s_.find('>', pos_);
    pos_ = end == std::string_view::npos ? s_.size() : end + 1;
  }

  std::string ReadName() {
    size_t start = pos_;
    while (pos_ < s_.size() && !std::isspace(static_cast<unsigned char>(s_[pos_])) && s_[pos_] != '>' &&
           s_[pos_] != '/') {
      ++pos_;
    }
    return Lower(s_.substr(start, pos_ - start));
  }

  void SkipSpace() {
    while (pos_ < s_.size() && std::isspace(static_cast<unsigned char>(s_[pos_]))) ++pos_;
  }

  void EndTag() {
    pos_ += 2;
    std::string name = ReadName();
    size_t end = s_.find('>', pos_);
    pos_ = end == std::string_view::npos ? s_.size() : end + 1;
    // Searches from the top down to index 1 and pops the match with everything opened after it; an
    // end tag with no open match changes nothing.
    for (size_t i = stack_.size(); i-- > 1;) {
      if (stack_[i]->name == name) {
        stack_.resize(i);
        return;
      }
    }
  }

  void StartTag() {
    ++pos_;
    auto el = std::make_unique<HtmlNode>();
    el->name = ReadName();
    bool selfClosing = false;
    while (pos_ < s_.size()) {
      SkipSpace();
      if (pos_ >= s_.size()) break;
      if (s_[pos_] == '>') {
        ++pos_;
        break;
      }
      if (s_[pos_] == '/') {
        selfClosing = true;
        ++pos_;
        continue;
      }
      size_t start = pos_;
      while (pos_ < s_.size() && !std::isspace(static_cast<unsigned char>(s_[pos_])) && s_[pos_] != '=' &&
             s_[pos_] != '>' && s_[pos_] != '/') {
        ++pos_;
      }
      std::string attr = Lower(s_.substr(start, pos_ - start));
      if (attr.empty()) {
        // A stray character that can't begin a name, such as '=', is skipped so the loop always
        // advances.
        ++pos_;
        continue;
      }
      SkipSpace();
      std::string value;
      if (pos_ < s_.size() && s_[pos_] == '=') {
        ++pos_;
        SkipSpace();
        if (pos_ < s_.size() && (s_[pos_] == '"' || s_[pos_] == '\'')) {
          char q = s_[pos_++];
          size_t end = s_.find(q, pos_);
          if (end == std::string_view::npos) end = s_.size();
          value = DecodeEntities(s_.substr(pos_, end - pos_));
          // An unterminated quote takes the value to the end of the input.
          pos_ = std::min(end + 1, s_.size());
        } else {
          size_t vs = pos_;
          while (pos_ < s_.size() && !std::isspace(static_cast<unsigned char>(s_[pos_])) && s_[pos_] != '>') ++pos_;
          value = DecodeEntities(s_.substr(vs, pos_ - vs));
        }
      }
      // emplace keeps the first value of a repeated attribute.
      el->attrs.emplace(std::move(attr), std::move(value));
    }
    HtmlNode* node = el.get();
    std::string name = el->name;
    // A new paragraph or list item closes an open one, as browsers do.
    if (name == "p" || name == "li") {
      for (size_t i = stack_.size(); i-- > 1;) {
        const std::string& open = stack_[i]->name;
        if (open == name) {
          stack_.resize(i);
          break;
        }
        // The search stops at these containers, so a <p> inside a <div> never closes a <p> opened
        // outside it.
        if (open == "ul" || open == "ol" || open == "div" || open == "table" || open == "td") break;
      }
    }
    stack_.back()->children.push_back(std::move(el));
    // Raw-text elements take everything up to the first "</name", compared without case, as one
    // undecoded text child and are never pushed, so nothing nests in them.
    if (kRawText.contains(name)) {
      std::string close = "</" + name;
      size_t end = pos_;
      for (;;) {
        end = s_.find("</", end);
        if (end == std::string_view::npos || Lower(s_.substr(end, close.size())) == close) break;
        end += 2;
      }
      if (end == std::string_view::npos) end = s_.size();
      if (end > pos_) {
        auto t = std::make_unique<HtmlNode>();
        t->isText = true;
        t->text = std::string(s_.substr(pos_, end - pos_));
        node->children.push_back(std::move(t));
      }
      size_t gt = s_.find('>', end);
      pos_ = gt == std::string_view::npos ? s_.size() : gt + 1;
      return;
    }
    // Self-closing and void elements take no children and are not pushed.
    if (!selfClosing && !kVoid.contains(name)) stack_.push_back(node);
  }

  std::string_view s_;
  size_t pos_ = 0;
  std::vector<HtmlNode*> stack_;
};

bool IsSpaceAt(std::string_view s, size_t i, size_t& len) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
    len = 1;
    return true;
  }
  // The UTF-8 form of the no-break space that &nbsp; decodes to counts as space, two bytes long.
  if (c == 0xc2 && i + 1 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0xa0) {
    len = 2;
    return true;
  }
  return false;
}

std::string CollapseSpace(std::string_view s) {
  std::string out;
  bool inSpace = false;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    if (IsSpaceAt(s, i, len)) {
      if (!inSpace) out += ' ';
      inSpace = true;
    } else {
      out.append(s.substr(i, len));
      inSpace = false;
    }
    i += len;
  }
  return out;
}

// Trims ASCII whitespace only; a leading or trailing no-break space stays.
std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

void Walk(const HtmlNode& node, std::string& buf, bool& hasText);

void WalkChildren(const HtmlNode& node, std::string& buf, bool& hasText) {
  for (const auto& child : node.children) {
    if (!child->isText && kSkipped.contains(child->name)) continue;
    Walk(*child, buf, hasText);
  }
}

void Walk(const HtmlNode& node, std::string& buf, bool& hasText) {
  if (node.isText) {
    std::string t = CollapseSpace(node.text);
    // At the start of a line leading spaces are dropped, so collapsed whitespace never indents a
    // line.
    if (!hasText) t.erase(0, t.find_first_not_of(' ') == std::string::npos ? t.size() : t.find_first_not_of(' '));
    if (!t.empty()) {
      buf += t;
      hasText = true;
    }
    return;
  }
  // br always breaks; other block elements break only when the current line holds text, so nested
  // or consecutive empty blocks add one break, not several.
  if (node.name == "br") {
    buf += "\r\n";
    hasText = false;
  } else if (!node.name.empty() && !kInline.contains(node.name) && hasText) {
    buf += "\r\n";
    hasText = false;
  }
  if (node.name == "li") buf += "- ";
  // Link text is rendered into its own buffer and trimmed: <a href="u">Go</a> gives [Go](u), an
  // empty link gives [LINK], and a missing or empty href drops the parenthesis.
  if (node.name == "a") {
    std::string inner;
    bool innerHasText = false;
    WalkChildren(node, inner, innerHasText);
    inner = Trim(inner);
    buf += "[" + (inner.empty() ? std::string("LINK") : inner) + "]";
    if (auto it = node.attrs.find("href"); it != node.attrs.end() && !it->second.empty()) {
      buf += "(" + it->second + ")";
    }
    hasText = true;
    return;
  }
  WalkChildren(node, buf, hasText);
}

}  // namespace

// The parser never fails, so the result always holds a tree.
Result<std::unique_ptr<HtmlNode>> ParseHtml(std::string_view html) { return Parser(html).Run(); }

Result<std::string> Html2Text(std::string_view html) {
  auto root = ParseHtml(html);
  if (!root) return Fail(root.error());
  std::string buf;
  bool hasText = false;
  WalkChildren(**root, buf, hasText);
  // Trimming removes the leading and trailing breaks and spaces the walk leaves.
  return Trim(buf);
}

std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      // Each of the five characters maps to one entity; every other byte, non-ASCII included,
      // passes through unchanged.
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out += c;
    }
  }
  return out;
}

}  // namespace tw::mailer
