/*
 * Drives a JSON-RPC 2.0 server one line at a time through Handle, and end to end through Serve
 * over a pair of pipes. MakeServer builds a fresh server with two tools. echo takes a
 * schema-checked string and gives text results. info accepts any object and gives structured
 * results under a declared output schema. Each test builds its own instance, so no state is shared
 * between tests. Answer wraps Handle: it checks that each reply is a single line and turns "no
 * reply" into a JSON null, and the tests then compare error codes, ids, negotiated versions, tool
 * listings and tool results field by field.
 */
#include "kelpford/mcp/server.h"

#include <unistd.h>

#include <string>
#include <thread>

#include <boost/json.hpp>
#include <gtest/gtest.h>

namespace kelpford::mcp {
namespace {

namespace json = boost::json;

// The tools are registered in this order, and the tools/list test relies on it. echo's schema
// requires a string "text" and forbids any other key. info's schema accepts any object and
// declares an output schema, while echo passes std::nullopt for one.
Server MakeServer() {
  Server s({"test-server", "1.2.3", "Use the echo tool."});
  s.AddTool({"echo", "Echoes its text.",
             json::parse(R"({"type":"object","properties":{"text":{"type":"string"}},"required":["text"],
                             "additionalProperties":false})")
                 .as_object(),
             std::nullopt, [](const json::object& args) {
               // The handler reads "text" with at and as_string and makes no checks of its own.
               // The ToolCalls cases show that a missing or mistyped "text" is answered by schema
               // validation before the handler runs.
               std::string text(args.at("text").as_string());
               // The argument chooses the path. "fail" gives a tool-level error result, "throw"
               // lets an exception escape the handler and becomes a JSON-RPC internal error, and
               // any other text is echoed back.
               if (text == "fail") return ToolResult::Error("it failed");
               if (text == "throw") throw std::runtime_error("boom");
               return ToolResult::Text(text);
             }});
  // The input schema has no required keys and no additionalProperties rule, so a call with an
  // arbitrary key such as {"any":1} reaches the handler, which ignores its arguments.
  s.AddTool({"info", "Structured.", json::parse(R"({"type":"object"})").as_object(),
             json::parse(R"({"type":"object","properties":{"n":{"type":"integer"}}})").as_object(),
             [](const json::object&) { return ToolResult::Structured(json::object{{"n", 7}}); }});
  return s;
}

// Returns JSON null when Handle gives no answer, so callers can compare notification cases
// directly. Each answer must be one line, because Serve separates messages by newline.
json::value Answer(Server& s, std::string_view line) {
  auto a = s.Handle(line);
  if (!a) return nullptr;
  EXPECT_EQ(a->find('\n'), std::string::npos) << *a;
  return json::parse(*a);
}

TEST(Server, ProtocolErrors) {
  Server s = MakeServer();
  struct Case {
    const char* line;
    int code;
    const char* id;  // the answer's id as JSON
  };
  // The id column shows how the answer's id is chosen. It echoes the request's id when the line
  // parses to an object with a scalar id, and it is null when the line fails to parse, is an array
  // or a number, or its id is an object. An unknown method is MethodNotFound; bad params, a
  // missing or unknown tool name, and an initialize without its fields are InvalidParams.
  const Case cases[] = {
      {"not json", kParseError, "null"},
      {R"({"jsonrpc":"2.0","id":1,"method":"ping")", kParseError, "null"},
      {"[1,2]", kInvalidRequest, "null"},
      {"42", kInvalidRequest, "null"},
      {R"({"jsonrpc":"2.0","id":3})", kInvalidRequest, "3"},
      {R"({"jsonrpc":"2.0","id":{},"method":"ping"})", kInvalidRequest, "null"},
      {R"({"jsonrpc":"1.0","id":4,"method":"ping"})", kInvalidRequest, "4"},
      {R"({"id":5,"method":"ping"})", kInvalidRequest, "5"},
      {R"({"jsonrpc":"2.0","id":6,"method":7})", kInvalidRequest, "6"},
      {R"({"jsonrpc":"2.0","id":"x","method":"resources/list"})", kMethodNotFound, R"("x")"},
      {R"({"jsonrpc":"2.0","id":8,"method":"ping","params":[1]})", kInvalidParams, "8"},
      {R"({"jsonrpc":"2.0","id":9,"method":"initialize","params":{}})", kInvalidParams, "9"},
      {R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"nope"}})", kInvalidParams, "10"},
      {R"({"jsonrpc":"2.0","id":11,"method":"tools/call","params":{}})", kInvalidParams, "11"},
  };
  // Every error answer must still be a full JSON-RPC envelope: version "2.0", the id rule above, a
  // numeric code and a non-empty message.
  for (const auto& c : cases) {
    json::value a = Answer(s, c.line);
    ASSERT_TRUE(a.is_object()) << c.line;
    EXPECT_EQ(a.at("jsonrpc"), "2.0") << c.line;
    EXPECT_EQ(json::serialize(a.at("id")), c.id) << c.line;
    EXPECT_EQ(a.at("error").at("code"), c.code) << c.line;
    EXPECT_FALSE(a.at("error").at("message").as_string().empty()) << c.line;
  }
  // An unknown tool is reported as invalid params, not method-not-found, and the message names the
  // tool.
  EXPECT_EQ(Answer(s, R"({"jsonrpc":"2.0","id":10,"method":"tools/call","params":{"name":"nope"}})")
                .at("error").at("message"), "Unknown tool: nope");
  // One hundred nested brackets form well-formed JSON that would otherwise be an array and get
  // InvalidRequest. Getting ParseError shows that nesting depth is limited during parsing, before
  // the message's shape is checked.
  std::string deep(100, '[');
  EXPECT_EQ(Answer(s, deep + std::string(100, ']')).at("error").at("code"), kParseError);
}

// Lines without an id are notifications, even with an unknown method. Lines that carry result or
// error are answers to the server's own requests. Handle returns no answer for any of them.
TEST(Server, NotificationsAndClientAnswersGetNoAnswer) {
  Server s = MakeServer();
  for (const char* line : {R"({"jsonrpc":"2.0","method":"notifications/initialized"})",
                           R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})",
                           R"({"jsonrpc":"2.0","method":"no/such/notification"})",
                           R"({"jsonrpc":"2.0","id":1,"result":{}})",
                           R"({"jsonrpc":"2.0","id":2,"error":{"code":-1,"message":"x"}})"}) {
    EXPECT_FALSE(s.Handle(line)) << line;
  }
}

// A version the server lists is echoed back. Any other version, older or unknown, is answered with
// the server's preferred one, the same value the fourth case asks for.
TEST(Server, InitializeNegotiatesTheVersion) {
  Server s = MakeServer();
  struct Case {
    const char* asked;
    const char* answered;
  };
  const Case cases[] = {
      {"2025-06-18", "2025-06-18"}, {"2025-03-26", "2025-03-26"}, {"2024-11-05", "2024-11-05"},
      {"2025-11-25", "2025-11-25"}, {"1999-01-01", "2025-11-25"}, {"2024-10-07", "2025-11-25"},
  };
  for (const auto& c : cases) {
    // The request is built as an object and then serialized, so only protocolVersion changes
    // between cases.
    json::object req{{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
                     {"params", json::object{{"protocolVersion", c.asked}, {"capabilities", json::object{}},
                                             {"clientInfo", json::object{{"name", "t"}, {"version", "1"}}}}}};
    json::value a = Answer(s, json::serialize(req));
    const auto& r = a.at("result");
    EXPECT_EQ(r.at("protocolVersion"), c.answered) << c.asked;
    // serverInfo, instructions and capabilities come from the Server constructor's arguments and
    // the registered tools, and they do not depend on the version asked for.
    EXPECT_EQ(r.at("serverInfo"), json::parse(R"({"name":"test-server","version":"1.2.3"})"));
    EXPECT_EQ(r.at("instructions"), "Use the echo tool.");
    EXPECT_EQ(r.at("capabilities"), json::parse(R"({"tools":{"listChanged":false}})"));
  }
}

TEST(Server, PingAndToolsList) {
  Server s = MakeServer();
  // ping answers with an empty result object and echoes a string id unchanged.
  EXPECT_EQ(Answer(s, R"({"jsonrpc":"2.0","id":"p","method":"ping"})"),
            json::parse(R"({"jsonrpc":"2.0","id":"p","result":{}})"));
  // An unrecognised cursor still yields the whole list, in registration order.
  json::value list = Answer(s, R"({"jsonrpc":"2.0","id":2,"method":"tools/list","params":{"cursor":"x"}})");
  const auto& tools = list.at("result").at("tools").as_array();
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0].at("name"), "echo");
  EXPECT_EQ(tools[0].at("description"), "Echoes its text.");
  EXPECT_EQ(tools[0].at("inputSchema").at("required"), json::parse(R"(["text"])"));
  // A tool registered with std::nullopt as its output schema has no outputSchema key at all,
  // rather than a null one.
  EXPECT_FALSE(tools[0].as_object().contains("outputSchema"));
  EXPECT_EQ(tools[1].at("name"), "info");
  EXPECT_TRUE(tools[1].as_object().contains("outputSchema"));
}

// Tool failures come back as a normal JSON-RPC result with isError true, and this includes schema
// validation failures, whose text is prefixed "invalid arguments: ". A missing "arguments" is
// treated as an empty object. A structured result is also repeated as its JSON text in content.
TEST(Server, ToolCalls) {
  Server s = MakeServer();
  struct Case {
    const char* params;
    const char* result;
  };
  const Case cases[] = {
      {R"({"name":"echo","arguments":{"text":"hi"}})", R"({"content":[{"type":"text","text":"hi"}]})"},
      {R"({"name":"echo","arguments":{"text":"fail"}})",
       R"({"content":[{"type":"text","text":"it failed"}],"isError":true})"},
      {R"({"name":"echo","arguments":{}})",
       R"({"content":[{"type":"text","text":"invalid arguments: argument \"text\" is required"}],"isError":true})"},
      {R"({"name":"echo"})",
       R"({"content":[{"type":"text","text":"invalid arguments: argument \"text\" is required"}],"isError":true})"},
      {R"({"name":"echo","arguments":{"text":1}})",
       R"({"content":[{"type":"text","text":"invalid arguments: argument \"text\" must be a text, not an integer"}],"isError":true})"},
      {R"({"name":"echo","arguments":[]})",
       R"({"content":[{"type":"text","text":"invalid arguments: the arguments must be an object, not an array"}],"isError":true})"},
      {R"({"name":"info","arguments":{"any":1}})",
       R"({"content":[{"type":"text","text":"{\"n\":7}"}],"structuredContent":{"n":7}})"},
  };
  for (const auto& c : cases) {
    // Each case's params object is spliced into a fixed envelope with id 1, so only the tool call
    // varies.
    std::string line = std::string(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)") + c.params + "}";
    json::value a = Answer(s, line);
    EXPECT_EQ(a.at("result"), json::parse(c.result)) << c.params << " -> " << json::serialize(a);
  }
  // An exception thrown by a handler is a protocol-level internal error, unlike the "fail" text,
  // which gives a result with isError.
  json::value a = Answer(s, R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"echo","arguments":{"text":"throw"}}})");
  EXPECT_EQ(a.at("error").at("code"), kInternalError);
}

// Serve over pipes: answers in order, one per line, a huge line refused and
// the server still going, a clean end when the input closes.
TEST(Server, ServesPipesUntilTheInputEnds) {
  Server s = MakeServer();
  // in carries requests to Serve and out carries its answers back. The test keeps the other end of
  // each pipe.
  int in[2], out[2];
  ASSERT_EQ(pipe(in), 0);
  ASSERT_EQ(pipe(out), 0);
  std::string input = "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}\n"
                      "garbage\n"
                      "\n"
                      "{\"jsonrpc\":\"2.0\",\"method\":\"notifications/initialized\"}\n";
  input += "{\"jsonrpc\":\"2.0\",\"id\":2,\"method\":\"tools/call\",\"params\":{\"name\":\"echo\",\"arguments\":{\"text\":\"";
  // The echo argument alone is kMaxMessage bytes, so the whole line is longer than the limit and
  // is refused without being parsed.
  input += std::string(Server::kMaxMessage, 'a');
  // The last message has no trailing newline, which checks that Serve still handles a final
  // partial line when the input ends.
  input += "\"}}}\n{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"ping\"}";  // no final newline
  // Writer and reader run on their own threads because pipe buffers are small. Writing the whole
  // input, or leaving answers unread, on the test thread would block while Serve runs.
  std::thread writer([&] {
    std::string_view rest = input;
    while (!rest.empty()) {
      ssize_t n = write(in[1], rest.data(), rest.size());
      if (n <= 0) break;
      rest.remove_prefix(size_t(n));
    }
    // Closing the write end is what gives Serve end of input. Without it, Serve would never
    // return.
    close(in[1]);
  });
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) got.append(buf, size_t(n));
  });
  // Serve runs on the test thread and returns only once its input is exhausted.
  auto r = s.Serve(in[0], out[1]);
  EXPECT_TRUE(r) << r.error().message();
  // The reader's read loop ends only after this close, so this must come before reader.join.
  close(out[1]);
  writer.join();
  reader.join();
  close(in[0]);
  close(out[0]);

  std::vector<json::value> answers;
  size_t pos = 0;
  while (pos < got.size()) {
    size_t nl = got.find('\n', pos);
    ASSERT_NE(nl, std::string::npos) << "every answer ends with a newline";
    answers.push_back(json::parse(got.substr(pos, nl - pos)));
    pos = nl + 1;
  }
  // The six input lines give four answers: ping 1, a parse error for "garbage", an invalid request
  // with a null id for the oversized line, and ping 3. The blank line and the notification give
  // none.
  ASSERT_EQ(answers.size(), 4u) << got;
  EXPECT_EQ(answers[0].at("id"), 1);
  EXPECT_EQ(answers[1].at("error").at("code"), kParseError);
  EXPECT_EQ(answers[2].at("id"), nullptr);
  EXPECT_EQ(answers[2].at("error").at("code"), kInvalidRequest);
  EXPECT_EQ(answers[3].at("id"), 3);
  EXPECT_EQ(answers[3].at("result"), json::object{});
}

}  // namespace
}  // namespace kelpford::mcp
