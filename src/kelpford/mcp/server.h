// Server: the server side of the Model Context Protocol over a pair of file
// descriptors (standard input and output). Messages are JSON-RPC 2.0, one
// per line. It answers initialize (with version negotiation), ping,
// tools/list and tools/call; notifications and the client's own responses
// are ignored. Requests are handled one after another, in the order they
// arrive.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "tw/tools/errors/error.h"

namespace kelpford::mcp {

// The protocol versions this server speaks, newest first.
extern const std::vector<std::string> kProtocolVersions;

// JSON-RPC error codes.
inline constexpr int kParseError = -32700;
inline constexpr int kInvalidRequest = -32600;
inline constexpr int kMethodNotFound = -32601;
inline constexpr int kInvalidParams = -32602;
inline constexpr int kInternalError = -32603;

// What a tool answers: text content, optionally the same data as structured
// content, and whether it is an error.
struct ToolResult {
  std::string text;
  std::optional<boost::json::object> structured;
  bool isError = false;

  static ToolResult Text(std::string text) { return {std::move(text), std::nullopt, false}; }
  // The object as structured content and, serialized, as the text.
  static ToolResult Structured(boost::json::object o);
  static ToolResult Error(std::string message) { return {std::move(message), std::nullopt, true}; }
};

struct Tool {
  std::string name;
  std::string description;
  boost::json::object inputSchema;
  std::optional<boost::json::object> outputSchema;
  // Called with arguments that fit inputSchema.
  std::function<ToolResult(const boost::json::object& args)> run;
};

struct ServerInfo {
  std::string name;
  std::string version;
  std::string instructions;  // left out when empty
};

class Server {
 public:
  // Messages longer than this many bytes are refused unread.
  static constexpr size_t kMaxMessage = 4 << 20;

  explicit Server(ServerInfo info) : info_(std::move(info)) {}

  // Tools are listed in the order they are added.
  void AddTool(Tool tool);

  // The answer to one message (one line, without its newline), or nothing
  // when the message needs none.
  std::optional<std::string> Handle(std::string_view line);

  // Reads messages from `in` and writes the answers to `out` until the
  // input ends. Errors are those of reading or writing.
  tw::Result<> Serve(int in, int out);

  // The answer to a message over kMaxMessage bytes.
  static std::string TooLargeAnswer();

 private:
  struct RpcError {
    int code;
    std::string message;
  };
  using Answer = std::expected<boost::json::value, RpcError>;

  Answer Dispatch(std::string_view method, const boost::json::object& params);
  Answer Initialize(const boost::json::object& params) const;
  boost::json::value ListTools() const;
  Answer CallTool(const boost::json::object& params) const;

  ServerInfo info_;
  std::vector<Tool> tools_;
};

}  // namespace kelpford::mcp
