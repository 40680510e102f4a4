// The plain-text rendering of an HTML mail body: a small tolerant HTML
// parser builds the element tree, and a walk over it writes the text with
// line breaks for block elements, dashes for list items and links as
// "[text](href)".
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "tw/tools/errors/error.h"

namespace tw::mailer {

struct HtmlNode {
  bool isText = false;
  std::string text;  // text nodes: the decoded text
  std::string name;  // elements: the lower-case tag name
  std::map<std::string, std::string> attrs;
  std::vector<std::unique_ptr<HtmlNode>> children;
};

// Parses `html` into a tree under a nameless root. Unclosed elements are
// closed at the end, stray end tags ignored, entities decoded.
Result<std::unique_ptr<HtmlNode>> ParseHtml(std::string_view html);

Result<std::string> Html2Text(std::string_view html);

// The characters & ' < > " as HTML entities.
std::string HtmlEscape(std::string_view text);

}  // namespace tw::mailer
