// The tokens of the filter language and the scanner that reads them. A
// group token carries its inner text (parsed again by the parser); a
// function token carries its argument tokens.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tw/tools/errors/error.h"

namespace tw::search {

enum class TokenType {
  Eof,
  Whitespace,
  Comment,
  Identifier,
  Text,
  Number,
  Sign,
  Join,
  Group,
  Function,
  Unexpected,
};

// "eof", "whitespace", "comment", "identifier", ...
std::string_view TokenTypeName(TokenType t);

struct Token {
  TokenType type = TokenType::Eof;
  std::string literal;
  std::vector<Token> meta;  // function arguments
};

// Function calls nest at most this deep (a call inside an argument of a
// call inside an argument of a call).
inline constexpr int kMaxFunctionDepth = 3;

class Scanner {
 public:
  explicit Scanner(std::string_view text) : s_(text) {}
  // The next token; at the end of the text an "eof" token, every time.
  Result<Token> Scan();

 private:
  Result<Token> ScanWhitespace();
  Result<Token> ScanIdentifier(int funcDepth);
  Result<Token> ScanFunctionArgs(std::string name, int funcDepth);
  Result<Token> ScanNumber();
  Result<Token> ScanText();
  Result<Token> ScanSign();
  Result<Token> ScanJoin();
  Result<Token> ScanGroup();
  Result<Token> ScanComment();

  bool AtEnd() const { return pos_ >= s_.size(); }
  char Peek() const { return AtEnd() ? '\0' : s_[pos_]; }

  std::string_view s_;
  size_t pos_ = 0;
};

}  // namespace tw::search
