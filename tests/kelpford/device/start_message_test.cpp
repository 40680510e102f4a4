/*
 * Checks the text StartMessage builds from a StartInfo, and the DisplayDir and ShellQuote helpers
 * it uses for paths. Without a terminal the message is one or two plain lines. With a terminal it
 * is a block whose heading depends on the app name and on whether a token is set. The block then
 * lists addresses, the app folder and an agent setup command, and with a relay it adds a hint
 * about staying online. Colour comes only from an optional painter callback, so the output without
 * one is plain text.
 */
#include <gtest/gtest.h>

#include "kelpford/device/start_message.h"

using namespace kelpford::device;

namespace {

// Builds a local-only StartInfo with no relay, no token and no app name; hasFrontend keeps its
// default, which the expected text shows as an empty app folder.
StartInfo Local(bool terminal) {
  StartInfo in;
  in.terminal = terminal;
  in.localURL = "http://127.0.0.1:8090";
  in.dataDir = "/home/ann/notes/.kelpford/data";
  in.publicDirDisplay = "dist/";
  return in;
}

}  // namespace

TEST(StartMessage, OnThisDeviceOnly) {
  EXPECT_EQ(StartMessage(Local(false)), "Serving on this device: http://127.0.0.1:8090\n");

  StartInfo in = Local(true);
  EXPECT_EQ(StartMessage(in),
            "\n"
            "  Running on this device only, not online.\n"
            "  To put it online, create a backend in the kelpford web app and run the\n"
            "  connect command it shows, in this folder.\n"
            "\n"
            "  On this device:  http://127.0.0.1:8090\n"
            "  App files:       dist/ (nothing yet: build your app into this folder)\n"
            "\n"
            "  Build your app with your AI agent. In Claude Code, run this once in this folder:\n"
            "    claude mcp add kelpford -- kelpford mcp --dir /home/ann/notes/.kelpford/data\n"
            "  Other agents: add that same `kelpford mcp` command as an MCP server.\n"
            "\n");

  // With a frontend the empty-folder hint goes away, and a data dir containing a space is
  // double-quoted in the agent command.
  in.hasFrontend = true;
  in.dataDir = "/home/ann/my notes/.kelpford/data";
  std::string text = StartMessage(in);
  EXPECT_NE(text.find("  App files:       dist/\n"), std::string::npos) << text;
  EXPECT_NE(text.find("--dir \"/home/ann/my notes/.kelpford/data\"\n"), std::string::npos) << text;
}

TEST(StartMessage, WithARelayAndSandbox) {
  StartInfo in = Local(true);
  in.relay = "wss://relay.test";
  in.hasToken = true;
  in.appName = "notes";
  in.appURL = "https://notes.relay.test";
  in.sandbox = true;
  in.hasFrontend = true;
  EXPECT_EQ(StartMessage(in),
            "\n"
            "  notes is starting.\n"
            "\n"
            "  Address:         https://notes.relay.test\n"
            "  On this device:  http://127.0.0.1:8090\n"
            "  App files:       dist/\n"
            "  Sandbox:         on, the backend can only open this app's folders\n"
            "\n"
            "  Build your app with your AI agent. In Claude Code, run this once in this folder:\n"
            "    claude mcp add kelpford -- kelpford mcp --dir /home/ann/notes/.kelpford/data\n"
            "  Other agents: add that same `kelpford mcp` command as an MCP server.\n"
            "\n"
            "  Keep this window open to stay online. To keep it running in the background,\n"
            "  also after a restart: kelpford service install\n"
            "\n");

  // Without an app name the heading drops the name; without a token as well, it says no backend is
  // connected.
  in.appName.clear();
  EXPECT_NE(StartMessage(in).find("\n  Starting.\n\n"), std::string::npos);
  in.hasToken = false;
  EXPECT_NE(StartMessage(in).find("\n  Starting, not connected to a backend yet.\n\n"), std::string::npos);

  // Without a terminal, the two-line form names the app and its address and adds a sandbox line.
  in.terminal = false;
  in.appName = "notes";
  EXPECT_EQ(StartMessage(in),
            "Serving notes at https://notes.relay.test (on this device: http://127.0.0.1:8090)\n"
            "Sandbox on: the backend can only open this app's folders\n");
}

TEST(StartMessage, PaintsOnlyThroughThePainter) {
  // The painter wraps each painted span in angle brackets, which shows exactly which pieces go
  // through it, such as the heading line and the local URL.
  auto paint = [](tw::console::Color, std::string_view s) { return "<" + std::string(s) + ">"; };
  std::string text = StartMessage(Local(true), paint);
  EXPECT_NE(text.find("<  Running on this device only, not online.>"), std::string::npos) << text;
  EXPECT_NE(text.find("On this device:  <http://127.0.0.1:8090>"), std::string::npos) << text;
  // Output without a terminal never calls the painter.
  EXPECT_EQ(StartMessage(Local(false), paint), "Serving on this device: http://127.0.0.1:8090\n");
}

TEST(StartMessage, DisplayDirAndShellQuote) {
  struct C {
    std::string dir, cwd, shown;
  };
  // DisplayDir shows a folder inside cwd relative to it with a trailing slash, and cwd itself as
  // ./, after resolving . segments and relative input. Anything else is shown unchanged.
  // /work/application is not inside /work/app despite the shared prefix, and an empty cwd turns
  // shortening off.
  for (const auto& c : std::vector<C>{
           {"/work/app/dist", "/work/app", "dist/"},
           {"/work/app/web/dist/", "/work/app", "web/dist/"},
           {"/work/app", "/work/app", "./"},
           {"/work/app/./dist", "/work/app/", "dist/"},
           {"dist", "/work/app", "dist/"},
           {"/srv/site", "/work/app", "/srv/site"},
           {"/work/application/dist", "/work/app", "/work/application/dist"},
           {"../other", "/work/app", "../other"},
           {"/work/app/dist", "", "/work/app/dist"},
       }) {
    EXPECT_EQ(DisplayDir(c.dir, c.cwd), c.shown) << c.dir << " from " << c.cwd;
  }

  for (auto plain : {"/a/b_c.d-e", "C:\\data", "rel/x"}) EXPECT_EQ(ShellQuote(plain), plain);
  EXPECT_EQ(ShellQuote("/my data"), "\"/my data\"");
  EXPECT_EQ(ShellQuote("/a$b"), "\"/a$b\"");
  EXPECT_EQ(ShellQuote("/ü"), "\"/ü\"");
}
