// Route patterns and the dispatcher that matches requests against them.
// A pattern is an optional method, a blank and a path; `{name}` matches one
// segment, a final `{name...}` the rest of the path, and a final "/" every
// path below it. The most specific path wins; among equally specific paths
// an exact method beats GET-for-HEAD, which beats no method. Two patterns
// where neither path is more specific, or the same pattern twice, are
// refused when added.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tw/tools/errors/error.h"

namespace tw::router {

struct Segment {
  enum Kind { Literal, Wild, Multi } kind = Literal;
  std::string text;  // the literal, or the wildcard's name ("" for a final "/")
};

struct Pattern {
  std::string raw;
  std::string method;  // "" for any method
  std::vector<Segment> segments;
};

Result<Pattern> ParsePattern(std::string_view text);

// How the requests matched by one pattern relate to those of another.
enum class Relation { Equivalent, MoreSpecific, MoreGeneral, Overlaps, Disjoint };
Relation ComparePaths(const Pattern& a, const Pattern& b);
Relation CompareMethods(const Pattern& a, const Pattern& b);

struct Match {
  int id = -1;
  std::vector<std::pair<std::string, std::string>> values;  // wildcard name -> decoded value
  std::vector<std::string> allowed;  // when only the method failed: the methods the path takes
};

class Mux {
 public:
  Mux();
  ~Mux();
  Mux(Mux&&) noexcept;
  Mux& operator=(Mux&&) noexcept;

  // Adds `pattern` answering with `id`.
  Result<> Add(std::string_view pattern, int id);
  // Matches a method and a raw (percent-encoded) path starting with "/".
  bool Find(std::string_view method, std::string_view path, Match& out) const;

 private:
  struct Node;
  struct Entry;
  std::vector<std::unique_ptr<Entry>> entries_;
  std::unique_ptr<Node> root_;
};

// The path with "." and ".." segments resolved and repeated slashes folded,
// keeping a trailing slash ("/a/./b/../c//" -> "/a/c/").
std::string CleanPath(std::string_view path);
// Percent-decodes one path segment; false on a malformed escape.
bool UnescapeSegment(std::string_view in, std::string& out);

}  // namespace tw::router
