/*
 * Serves the Model Context Protocol as newline-delimited JSON-RPC. Serve reads lines with a
 * LineReader, skips blank ones and passes the rest to Handle. Handle checks the envelope and
 * routes the method through Dispatch to Initialize, ListTools or CallTool. Every answer is built
 * by ErrorAnswer or ResultAnswer, and WriteAll writes it followed by a newline. The only state is
 * info_ and tools_, which keeps the tools in the order AddTool received them.
 */
#include "kelpford/mcp/server.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "kelpford/mcp/line_reader.h"
#include "kelpford/mcp/schema.h"
#include "tw/tools/json/json.h"

namespace kelpford::mcp {

namespace json = boost::json;

// Ordered newest first: Initialize falls back to front() when the client asks for a version that
// is not listed.
const std::vector<std::string> kProtocolVersions = {"2025-11-25", "2025-06-18", "2025-03-26", "2024-11-05"};

namespace {

// The id is null when the request's id could not be read or is not usable, as with parse errors or
// an id of the wrong type.
std::string ErrorAnswer(const json::value& id, int code, std::string_view message) {
  json::object o;
  o["jsonrpc"] = "2.0";
  o["id"] = id;
  o["error"] = json::object{{"code", code}, {"message", message}};
  return tw::json::Serialize(o);
}

std::string ResultAnswer(const json::value& id, json::value result) {
  json::object o;
  o["jsonrpc"] = "2.0";
  o["id"] = id;
  o["result"] = std::move(result);
  return tw::json::Serialize(o);
}

// A single write may take fewer bytes than asked, so the loop advances past what was written. A
// call interrupted by a signal is retried, and any other failure stops with errno's text.
tw::Result<> WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return tw::Fail(fmt::format("writing an answer: {}", std::strerror(errno)));
    data.remove_prefix(size_t(n));
  }
  return tw::Ok();
}

}  // namespace

// The text is serialized before `o` is moved into `structured`; in the other order, the text would
// be built from a moved-from object.
ToolResult ToolResult::Structured(json::object o) {
  ToolResult r;
  r.text = tw::json::Serialize(o);
  r.structured = std::move(o);
  return r;
}

void Server::AddTool(Tool tool) { tools_.push_back(std::move(tool)); }

std::string Server::TooLargeAnswer() {
  // The id is null because an oversized message is never parsed.
  return ErrorAnswer(nullptr, kInvalidRequest,
                     fmt::format("Invalid request: the message is larger than {} bytes", kMaxMessage));
}

std::optional<std::string> Server::Handle(std::string_view line) {
  json::value msg;
  {
    boost::system::error_code ec;
    json::parse_options opt;
    // Limits nesting to 64 levels: deeper input ends as a parse-error answer rather than being
    // built.
    opt.max_depth = 64;
    msg = json::parse(line, ec, {}, opt);
    if (ec) return ErrorAnswer(nullptr, kParseError, fmt::format("Parse error: {}", ec.message()));
  }
  if (!msg.is_object()) {
    return ErrorAnswer(nullptr, kInvalidRequest, "Invalid request: a message must be a JSON object");
  }
  const json::object& o = msg.get_object();
  const json::value* id = o.if_contains("id");
  const json::value* method = o.if_contains("method");

  // Without a method, the message is either the client's response to a request (dropped) or
  // invalid; the id is echoed only if it is a text or a number.
  if (!method) {
    // The client's answer to a request of ours (this server sends none).
    if (id && (o.contains("result") || o.contains("error"))) return std::nullopt;
    return ErrorAnswer(id && (id->is_string() || id->is_number()) ? *id : json::value(nullptr), kInvalidRequest,
                       "Invalid request: no method");
  }
  // The id check comes before the version and method checks, so a malformed notification is also
  // dropped without an answer.
  if (!id) return std::nullopt;  // a notification: nothing to answer
  // Only texts and integers are accepted: a fractional id such as 1.5 is refused, with a null id.
  if (!id->is_string() && !id->is_int64() && !id->is_uint64()) {
    return ErrorAnswer(nullptr, kInvalidRequest, "Invalid request: the id must be a text or an integer");
  }
  auto* version = o.if_contains("jsonrpc");
  if (!version || !version->is_string() || version->get_string() != "2.0") {
    return ErrorAnswer(*id, kInvalidRequest, "Invalid request: \"jsonrpc\" must be \"2.0\"");
  }
  if (!method->is_string()) return ErrorAnswer(*id, kInvalidRequest, "Invalid request: the method must be a text");
  // Absent or null params become this empty object, so the handlers always receive an object.
  static const json::object kNoParams;
  const json::object* params = &kNoParams;
  if (auto* p = o.if_contains("params"); p && !p->is_null()) {
    if (!p->is_object()) return ErrorAnswer(*id, kInvalidParams, "Invalid params: params must be an object");
    params = &p->get_object();
  }

  Answer answer;
  // An exception from a handler or a tool becomes a -32603 answer carrying what() instead of
  // ending the server.
  try {
    answer = Dispatch(method->get_string(), *params);
  } catch (const std::exception& e) {
    answer = std::unexpected(RpcError{kInternalError, fmt::format("Internal error: {}", e.what())});
  }
  if (!answer) return ErrorAnswer(*id, answer.error().code, answer.error().message);
  return ResultAnswer(*id, std::move(*answer));
}

Server::Answer Server::Dispatch(std::string_view method, const json::object& params) {
  if (method == "initialize") return Initialize(params);
  // ping answers with an empty object.
  if (method == "ping") return json::value(json::object{});
  if (method == "tools/list") return ListTools();
  if (method == "tools/call") return CallTool(params);
  return std::unexpected(RpcError{kMethodNotFound, fmt::format("Method not found: {}", method)});
}

Server::Answer Server::Initialize(const json::object& params) const {
  auto* asked = params.if_contains("protocolVersion");
  if (!asked || !asked->is_string()) {
    return std::unexpected(RpcError{kInvalidParams, "Invalid params: \"protocolVersion\" must be a text"});
  }
  // The client's version when this server speaks it, else the newest this
  // server speaks (the client then decides whether it can go on).
  std::string version = kProtocolVersions.front();
  // Scans the whole list. Asked "x" (not listed): version stays front(); asked a listed version:
  // that one is answered.
  for (const auto& v : kProtocolVersions) {
    if (asked->get_string() == v) version = v;
  }
  json::object result;
  result["protocolVersion"] = version;
  result["capabilities"] = json::object{{"tools", json::object{{"listChanged", false}}}};
  result["serverInfo"] = json::object{{"name", info_.name}, {"version", info_.version}};
  // instructions is left out of the result when it is empty.
  if (!info_.instructions.empty()) result["instructions"] = info_.instructions;
  return json::value(std::move(result));
}

json::value Server::ListTools() const {
  json::array list;
  for (const auto& t : tools_) {
    json::object o;
    o["name"] = t.name;
    o["description"] = t.description;
    o["inputSchema"] = t.inputSchema;
    // outputSchema is listed only for tools that set it.
    if (t.outputSchema) o["outputSchema"] = *t.outputSchema;
    list.push_back(std::move(o));
  }
  return json::object{{"tools", std::move(list)}};
}

Server::Answer Server::CallTool(const json::object& params) const {
  auto* name = params.if_contains("name");
  if (!name || !name->is_string()) {
    return std::unexpected(RpcError{kInvalidParams, "Invalid params: \"name\" must be the tool's name"});
  }
  const Tool* tool = nullptr;
  // The loop does not stop at a match, so when two tools share a name the one added last is run,
  // even though ListTools lists both.
  for (const auto& t : tools_) {
    if (t.name == name->get_string()) tool = &t;
  }
  if (!tool) return std::unexpected(RpcError{kInvalidParams, fmt::format("Unknown tool: {}", name->get_string())});

  // Missing or null arguments are checked as an empty object.
  static const json::value kNoArgs = json::object{};
  const json::value* args = &kNoArgs;
  if (auto* a = params.if_contains("arguments"); a && !a->is_null()) args = a;

  ToolResult r;
  // Arguments that fail the schema become a tool result with isError set, not an RPC error; run is
  // called only when Validate gives no reason.
  if (auto why = Validate(tool->inputSchema, *args)) {
    r = ToolResult::Error(fmt::format("invalid arguments: {}", *why));
  } else {
    r = tool->run(args->get_object());
  }
  json::object out;
  // Text content is always present; structuredContent and isError are added only when the tool set
  // them.
  out["content"] = json::array{json::object{{"type", "text"}, {"text", r.text}}};
  if (r.structured) out["structuredContent"] = std::move(*r.structured);
  if (r.isError) out["isError"] = true;
  return json::value(std::move(out));
}

tw::Result<> Server::Serve(int in, int out) {
  LineReader reader(in, kMaxMessage);
  for (;;) {
    auto next = reader.Read();
    std::optional<std::string> answer;
    switch (next.kind) {
      case LineReader::Kind::End: return tw::Ok();
      case LineReader::Kind::Error: return tw::Fail(fmt::format("reading a message: {}", next.error));
      // An oversized line gets an error answer and reading goes on with the next message.
      case LineReader::Kind::TooLong: answer = TooLargeAnswer(); break;
      case LineReader::Kind::Line:
        // Lines made only of spaces and tabs get no answer.
        if (next.line.find_first_not_of(" \t") == std::string::npos) continue;  // a blank line
        answer = Handle(next.line);
        break;
    }
    if (!answer) continue;
    answer->push_back('\n');
    // A failed write ends Serve with that error.
    if (auto w = WriteAll(out, *answer); !w) return w;
  }
}

}  // namespace kelpford::mcp
