/*
 * Parses route patterns, an optional method followed by a path of literal, "{name}" and
 * "{name...}" segments, and matches request paths against them. Mux::Add rejects a pattern that
 * overlaps an earlier one without either being more specific. It then threads the pattern into a
 * trie with literal children, one wildcard child per node, and lists of patterns that end or
 * become multi-segment there. Mux::Find splits and unescapes the path, walks the trie preferring
 * literals, then wildcards, then multi-segment tails, and pairs the captured texts with the
 * winning pattern's wildcard names. CleanPath resolves "." and ".." segments.
 */
#include "tw/tools/router/pattern.h"

#include <map>
#include <set>

#include <fmt/format.h>

namespace tw::router {

namespace {

// Allows letters, digits and '_', with no leading digit: "id2" passes, while "2id" and "" do not.
bool ValidName(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    bool ok = c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

// Folds one segment's relation into the running result. Disjoint absorbs everything, Equivalent
// changes nothing, and opposite directions give Overlaps, as with "/{x}/b" against "/a/{y}".
Relation Combine(Relation a, Relation b) {
  if (a == Relation::Disjoint || b == Relation::Disjoint) return Relation::Disjoint;
  if (a == Relation::Equivalent) return b;
  if (b == Relation::Equivalent) return a;
  if (a == b) return a;
  return Relation::Overlaps;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool UnescapeSegment(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] != '%') {
      out.push_back(in[i]);
      continue;
    }
    // A '%' needs two hex digits, so "%4" or "%zz" fail. Decoding happens after splitting, so
    // "%2F" yields a '/' inside a single segment.
    if (i + 2 >= in.size()) return false;
    int hi = HexValue(in[i + 1]), lo = HexValue(in[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(char(hi * 16 + lo));
    i += 2;
  }
  return true;
}

Result<Pattern> ParsePattern(std::string_view text) {
  Pattern p;
  p.raw.assign(text);
  std::string_view path = text;
  // Text that does not start with '/' is a method, then blanks, then the path, as in "GET /a". An
  // empty method matches any method.
  if (!text.starts_with('/')) {
    auto sp = text.find_first_of(" \t");
    if (sp == std::string_view::npos) return Fail(fmt::format("invalid route pattern {:?}: missing path", text));
    p.method.assign(text.substr(0, sp));
    path = text.substr(sp);
    while (!path.empty() && (path.front() == ' ' || path.front() == '\t')) path.remove_prefix(1);
  }
  if (!path.starts_with('/')) return Fail(fmt::format("invalid route pattern {:?}: path must start with \"/\"", text));
  std::set<std::string, std::less<>> names;
  std::string_view rest = path.substr(1);
  while (true) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    bool last = slash == std::string_view::npos;
    Segment s;
    // Only the final segment may be empty. "/a//b" fails, while "/a/" ends in a nameless
    // multi-segment wildcard and "/" alone matches every path.
    if (seg.empty()) {
      if (!last) return Fail(fmt::format("invalid route pattern {:?}: empty segment", text));
      s.kind = Segment::Multi;  // a final "/" matches everything below
    } else if (seg.front() == '{') {
      if (!seg.ends_with('}')) return Fail(fmt::format("invalid route pattern {:?}: bad wildcard segment", text));
      std::string_view name = seg.substr(1, seg.size() - 2);
      s.kind = Segment::Wild;
      if (name.ends_with("...")) {
        // "{rest...}" must come last. "{}" and "{...}" leave an empty name, which ValidName
        // refuses.
        if (!last) return Fail(fmt::format("invalid route pattern {:?}: {{...}} wildcard not at end", text));
        name.remove_suffix(3);
        s.kind = Segment::Multi;
      }
      if (!ValidName(name)) return Fail(fmt::format("invalid route pattern {:?}: bad wildcard name", text));
      if (!names.emplace(name).second) {
        return Fail(fmt::format("invalid route pattern {:?}: duplicate wildcard name {:?}", text, name));
      }
      s.text.assign(name);
    } else {
      if (seg.find_first_of("{}") != std::string_view::npos) {
        return Fail(fmt::format("invalid route pattern {:?}: bad wildcard segment", text));
      }
      // Literals are stored decoded so they compare directly with the decoded request segments in
      // Find.
      if (!UnescapeSegment(seg, s.text)) return Fail(fmt::format("invalid route pattern {:?}: bad escape", text));
    }
    p.segments.push_back(std::move(s));
    if (last) break;
    rest = rest.substr(slash + 1);
  }
  return p;
}

// Walks both segment lists together. Lengths that differ without a multi-segment wildcard are
// disjoint, as with "/a" against "/a/b".
Relation ComparePaths(const Pattern& a, const Pattern& b) {
  Relation rel = Relation::Equivalent;
  for (size_t i = 0;; ++i) {
    bool endA = i >= a.segments.size(), endB = i >= b.segments.size();
    if (endA && endB) return rel;
    if (endA || endB) return Relation::Disjoint;
    const Segment& x = a.segments[i];
    const Segment& y = b.segments[i];
    if (x.kind == Segment::Multi || y.kind == Segment::Multi) {
      if (x.kind == y.kind) return Combine(rel, Relation::Equivalent);
      // The other side still needs at least one segment, which the
      // multi-segment wildcard takes along with anything after it.
      return Combine(rel, x.kind == Segment::Multi ? Relation::MoreGeneral : Relation::MoreSpecific);
    }
    Relation r = Relation::Equivalent;
    // Literals must be equal. Against a wildcard, the literal side is more specific; two wildcards
    // stay equivalent whatever their names.
    if (x.kind == Segment::Literal && y.kind == Segment::Literal) {
      if (x.text != y.text) return Relation::Disjoint;
    } else if (x.kind == Segment::Literal) {
      r = Relation::MoreSpecific;
    } else if (y.kind == Segment::Literal) {
      r = Relation::MoreGeneral;
    }
    rel = Combine(rel, r);
    if (rel == Relation::Disjoint) return rel;
  }
}

Relation CompareMethods(const Pattern& a, const Pattern& b) {
  // An empty method covers every method and GET covers HEAD; any other two different methods never
  // conflict.
  if (a.method == b.method) return Relation::Equivalent;
  if (a.method.empty()) return Relation::MoreGeneral;
  if (b.method.empty()) return Relation::MoreSpecific;
  if (a.method == "GET" && b.method == "HEAD") return Relation::MoreGeneral;
  if (a.method == "HEAD" && b.method == "GET") return Relation::MoreSpecific;
  return Relation::Disjoint;
}

struct Mux::Entry {
  Pattern pattern;
  int id;
};

struct Mux::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::unique_ptr<Node> wild;
  std::vector<const Entry*> exact;  // patterns ending at this node
  std::vector<const Entry*> multi;  // patterns with a multi-segment wildcard here
};

Mux::Mux() : root_(std::make_unique<Node>()) {}
Mux::~Mux() = default;
Mux::Mux(Mux&&) noexcept = default;
Mux& Mux::operator=(Mux&&) noexcept = default;

Result<> Mux::Add(std::string_view text, int id) {
  auto p = ParsePattern(text);
  if (!p) return Fail(p.error());
  // A pattern that is more specific in only one respect is accepted. "GET /{x}" beside "/a" is one
  // example: Find's literal-first walk then picks "/a" for the path "/a".
  for (const auto& e : entries_) {
    Relation methods = CompareMethods(*p, e->pattern);
    if (methods == Relation::Disjoint) continue;
    Relation paths = ComparePaths(*p, e->pattern);
    if (paths == Relation::Overlaps) {
      return Fail(fmt::format("pattern {:?} conflicts with pattern {:?}: both match some paths and neither is more "
                              "specific",
                              p->raw, e->pattern.raw));
    }
    if (paths == Relation::Equivalent && methods == Relation::Equivalent) {
      return Fail(fmt::format("pattern {:?} is registered twice (as {:?})", p->raw, e->pattern.raw));
    }
  }
  // Entries sit behind unique_ptr, so the Entry pointers held in the trie stay valid as entries_
  // grows.
  entries_.push_back(std::make_unique<Entry>(Entry{std::move(*p), id}));
  const Entry* entry = entries_.back().get();
  Node* n = root_.get();
  for (const auto& s : entry->pattern.segments) {
    // A multi-segment wildcard ends the walk. The entry is listed at the node before it, where
    // Find collects the rest of the path.
    if (s.kind == Segment::Multi) {
      n->multi.push_back(entry);
      return Ok();
    }
    std::unique_ptr<Node>* child = nullptr;
    // All wildcard names share one child per node; the names matter only when Find pairs captures
    // with the chosen pattern.
    if (s.kind == Segment::Wild) {
      child = &n->wild;
    } else {
      child = &n->literals[s.text];
    }
    if (!*child) *child = std::make_unique<Node>();
    n = child->get();
  }
  n->exact.push_back(entry);
  return Ok();
}

namespace {

// The entry among `list` that takes `method`: the exact method, GET for
// HEAD, then any method. Records the methods of the others in `allowed`.
template <class Entry>
const Entry* PickMethod(const std::vector<const Entry*>& list, std::string_view method,
                        std::vector<std::string>& allowed) {
  const Entry* get = nullptr;
  const Entry* any = nullptr;
  for (const Entry* e : list) {
    const std::string& m = e->pattern.method;
    // An exact method returns at once. GET-for-HEAD and any-method entries are used only after the
    // whole list is checked, so for HEAD a later "HEAD" entry beats an earlier "GET".
    if (m == method) return e;
    if (m == "GET" && method == "HEAD") get = e;
    if (m.empty()) any = e;
  }
  if (get) return get;
  if (any) return any;
  // allowed collects the methods of every node tried and refused during the walk, so it can hold a
  // method more than once.
  for (const Entry* e : list) allowed.push_back(e->pattern.method);
  return nullptr;
}

struct Finder {
  std::string_view method;
  const std::vector<std::string>& segs;
  std::vector<std::string> captured;
  std::vector<std::string>& allowed;

  template <class Node, class Entry>
  const Entry* Walk(const Node* n, size_t i) {
    if (i == segs.size()) return PickMethod(n->exact, method, allowed);
    if (auto it = n->literals.find(segs[i]); it != n->literals.end()) {
      if (auto* e = Walk<Node, Entry>(it->second.get(), i + 1)) return e;
    }
    // At each node, literal beats wildcard beats multi-segment tail, with backtracking that pops a
    // failed branch's capture. A wildcard never matches an empty segment.
    if (n->wild && !segs[i].empty()) {
      captured.push_back(segs[i]);
      if (auto* e = Walk<Node, Entry>(n->wild.get(), i + 1)) return e;
      captured.pop_back();
    }
    if (!n->multi.empty()) {
      if (auto* e = PickMethod(n->multi, method, allowed)) {
        std::string rest;
        // The tail from segment i is rejoined with '/'. "/files/{p...}" on "/files/a/b" captures
        // "a/b", and on "/files/" it captures "".
        for (size_t k = i; k < segs.size(); ++k) {
          if (k > i) rest.push_back('/');
          rest += segs[k];
        }
        captured.push_back(std::move(rest));
        return e;
      }
    }
    return nullptr;
  }
};

}  // namespace

bool Mux::Find(std::string_view method, std::string_view path, Match& out) const {
  out = Match{};
  // The path is split on '/' before unescaping, so empty segments stay ("/a//b" gives "a", "",
  // "b"), and a malformed escape fails the lookup.
  if (!path.starts_with('/')) return false;
  std::vector<std::string> segs;
  segs.reserve(8);
  std::string_view rest = path.substr(1);
  while (true) {
    auto slash = rest.find('/');
    std::string seg;
    if (!UnescapeSegment(rest.substr(0, slash), seg)) return false;
    segs.push_back(std::move(seg));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  // allowed fills as methods are refused and is cleared on success, so it carries meaning only
  // when Find returns false.
  Finder f{method, segs, {}, out.allowed};
  const Entry* e = f.Walk<Node, Entry>(root_.get(), 0);
  if (!e) return false;
  out.allowed.clear();
  out.id = e->id;
  size_t k = 0;
  // Captures follow the order of the pattern's non-literal segments. A trailing "/" wildcard has
  // no name, so its capture is counted but not stored.
  for (const auto& s : e->pattern.segments) {
    if (s.kind == Segment::Literal) continue;
    if (k < f.captured.size() && !s.text.empty()) out.values.emplace_back(s.text, f.captured[k]);
    ++k;
  }
  return true;
}

namespace {

// Whether CleanPath would return `path` unchanged: absolute, without empty
// segments (but for a trailing slash), "." or "..". Most request paths are.
bool IsCleanPath(std::string_view path) {
  // Example: "/" and "/a/" are clean; "/a//b", "/a/./b" and "a" are not.
  if (!path.starts_with('/')) return false;
  size_t start = 1;
  for (;;) {
    size_t slash = path.find('/', start);
    std::string_view seg = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg == "." || seg == "..") return false;
    if (slash == std::string_view::npos) return true;
    if (seg.empty()) return false;
    start = slash + 1;
  }
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (IsCleanPath(path)) return std::string(path);
  if (path.empty()) return "/";
  std::vector<std::string_view> parts;
  // Example: "/a/./b/../c" becomes "/a/c", "a//b" becomes "/a/b", and ".." above the root is
  // dropped, so "/../x" becomes "/x".
  std::string_view rest = path.starts_with('/') ? path.substr(1) : path;
  // A path ending in "/", "/." or "/.." keeps a trailing slash unless the result is just "/". So
  // "/a/b/.." gives "/a/", and "/a/.." gives "/".
  bool trailing = path.ends_with('/') || path.ends_with("/.") || path.ends_with("/..") || path == "." || path == "..";
  while (!rest.empty()) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (seg == "..") {
      if (!parts.empty()) parts.pop_back();
    } else if (!seg.empty() && seg != ".") {
      parts.push_back(seg);
    }
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  std::string out = "/";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back('/');
    out.append(parts[i]);
  }
  if (trailing && out.size() > 1) out.push_back('/');
  return out;
}

}  // namespace tw::router
