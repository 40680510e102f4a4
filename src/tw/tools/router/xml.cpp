/*
 * Parses an XML body with Expat and turns its elements into a JSON object. The Builder keeps a
 * stack with one Frame per open element. OnStart pushes a frame, OnText appends character data to
 * the innermost frame, and OnEnd pops the frame and attaches its value to the parent. When a name
 * repeats under one parent, the value becomes an array. When the root element closes, its children
 * become the result. That result is copied into `dst` only if neither Expat nor a handler recorded
 * a failure. Stop keeps the first reason and halts the parser, so `Builder::parser` must be set
 * before parsing starts.
 */
#include "tw/tools/router/xml.h"

#include <expat.h>

#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "tw/tools/router/bind.h"

namespace tw::router {

namespace {

struct Frame {
  std::string name;
  std::string text;
  boost::json::object children;
  // Names already turned into arrays; a third same-named child is appended here instead of being
  // wrapped into a new array again.
  std::set<std::string, std::less<>> lists;  // keys that hold repeated elements
};

struct Builder {
  std::vector<Frame> stack;
  boost::json::object root;
  bool sawRoot = false;
  std::string failure;
  XML_Parser parser = nullptr;

  // Only the first reason is kept. Stopping makes the running XML_Parse return an error, and
  // UnmarshalXML reports this text in place of Expat's message.
  void Stop(std::string why) {
    if (failure.empty()) failure = std::move(why);
    XML_StopParser(parser, XML_FALSE);
  }
};

std::string_view LocalName(const char* name) {
  std::string_view n(name);
  // The parser is created with '\x1f' as separator, so namespaced names arrive as "uri\x1flocal".
  // rfind takes the last separator, so "urn:x\x1fitem" gives "item".
  auto sep = n.rfind('\x1f');  // namespace separator: keep the local part
  return sep == std::string_view::npos ? n : n.substr(sep + 1);
}

void OnStart(void* data, const XML_Char* name, const XML_Char**) {
  auto& b = *static_cast<Builder*>(data);
  // The stack size counts the open elements, root included, so the check runs before the push.
  // With a limit of 64, the 65th nested start fails.
  if (int(b.stack.size()) >= kMaxXMLDepth) return b.Stop("xml: elements nested too deeply");
  // An empty stack after a root was seen means the root has already closed.
  if (b.stack.empty() && b.sawRoot) return b.Stop("xml: more than one root element");
  b.sawRoot = true;
  b.stack.push_back(Frame{std::string(LocalName(name)), {}, {}, {}});
}

void OnText(void* data, const XML_Char* s, int len) {
  auto& b = *static_cast<Builder*>(data);
  // Expat may split one run of text over several calls, so text is accumulated. Text outside the
  // root is dropped.
  if (!b.stack.empty()) b.stack.back().text.append(s, size_t(len));
}

void OnEnd(void* data, const XML_Char*) {
  auto& b = *static_cast<Builder*>(data);
  // Expat pairs each end with a start, so the stack is not empty here.
  Frame f = std::move(b.stack.back());
  b.stack.pop_back();
  if (b.stack.empty()) {
    // The root's own name and text are dropped; only its children form the result.
    b.root = std::move(f.children);
    return;
  }
  boost::json::value v;
  // An element with children keeps only those children and loses its text. An empty element "<a/>"
  // passes "" to InferValue.
  if (!f.children.empty()) {
    v = std::move(f.children);
  } else {
    v = InferValue(f.text);
  }
  Frame& parent = b.stack.back();
  auto* existing = parent.children.if_contains(f.name);
  if (!existing) {
    parent.children[f.name] = std::move(v);
  } else if (parent.lists.contains(f.name)) {
    existing->as_array().push_back(std::move(v));
  } else {
    // A second occurrence wraps both values in an array. For example, <a>1</a><a>2</a> gives "a":
    // [v1, v2], where each value is typed by InferValue.
    boost::json::array list{std::move(*existing), std::move(v)};
    *existing = std::move(list);
    parent.lists.insert(f.name);
  }
}

}  // namespace

Result<> UnmarshalXML(std::string_view text, boost::json::object& dst) {
  Builder b;
  // Namespaces are split off the names; no external entities are loaded.
  XML_Parser p = XML_ParserCreateNS("UTF-8", '\x1f');
  if (!p) return Fail("xml: out of memory");
  b.parser = p;
  XML_SetUserData(p, &b);
  XML_SetElementHandler(p, OnStart, OnEnd);
  XML_SetCharacterDataHandler(p, OnText);
  XML_SetParamEntityParsing(p, XML_PARAM_ENTITY_PARSING_NEVER);
  bool ok = true;
  while (ok && !text.empty()) {
    // XML_Parse takes an int length, so the body is fed in pieces of at most 1 << 20 = 1048576
    // bytes. A 3 MiB body takes three calls plus the final one.
    size_t n = std::min<size_t>(text.size(), 1 << 20);
    ok = XML_Parse(p, text.data(), int(n), XML_FALSE) == XML_STATUS_OK;
    text.remove_prefix(n);
  }
  // The final call with isFinal set lets Expat report unclosed elements or a missing root.
  if (ok) ok = XML_Parse(p, nullptr, 0, XML_TRUE) == XML_STATUS_OK;
  // A reason from Stop wins over Expat's generic error text.
  std::string failure = b.failure;
  if (!ok && failure.empty()) {
    failure = fmt::format("xml: {} at line {}", XML_ErrorString(XML_GetErrorCode(p)), XML_GetCurrentLineNumber(p));
  }
  XML_ParserFree(p);
  if (!failure.empty()) return Fail(failure);
  // Keys already in `dst` are overwritten; other existing keys stay.
  for (auto& [k, v] : b.root) dst[k] = std::move(v);
  return Ok();
}

}  // namespace tw::router
