/*
 * Builds the start text as a string without printing it, so the caller decides where it goes.
 * Colour comes only from the painter, and without a painter the text stays plain. DisplayDir and
 * ShellQuote prepare the public folder and the data directory shown in the guide.
 */
#include "kelpford/device/start_message.h"

#include <cctype>
#include <filesystem>

#include <fmt/format.h>

namespace kelpford::device {

namespace fs = std::filesystem;
using tw::console::Color;

std::string StartMessage(const StartInfo& in, const Painter& paint) {
  auto p = [&](Color c, std::string_view text) { return paint ? paint(c, text) : std::string(text); };
  std::string out;
  auto line = [&](std::string_view text) {
    out.append(text);
    out.push_back('\n');
  };

  // Outside a terminal only one line is produced, plus the sandbox line when one applies, and no
  // guide.
  if (!in.terminal) {
    if (!in.appURL.empty()) {
      line(fmt::format("Serving {} at {} (on this device: {})", in.appName, in.appURL, in.localURL));
    } else {
      line(fmt::format("Serving on this device: {}", in.localURL));
    }
    if (in.sandbox) line("Sandbox on: the backend can only open this app's folders");
    return out;
  }

  line("");
  // The heading follows the link state: no relay means local only, a relay with a token means
  // starting, and a relay without a token means the task will pair first.
  if (in.relay.empty()) {
    line(p(Color::Yellow, "  Running on this device only, not online."));
    line("  To put it online, create a backend in the kelpford web app and run the");
    line("  connect command it shows, in this folder.");
  } else if (in.hasToken) {
    line(p(Color::Green, in.appName.empty() ? "  Starting." : fmt::format("  {} is starting.", in.appName)));
  } else {
    line(p(Color::Yellow, "  Starting, not connected to a backend yet."));
  }
  line("");
  if (!in.appURL.empty()) line(fmt::format("  Address:         {}", p(Color::Green, in.appURL)));
  line(fmt::format("  On this device:  {}", p(Color::Green, in.localURL)));
  line(fmt::format("  App files:       {}{}", in.publicDirDisplay,
                   in.hasFrontend ? "" : " (nothing yet: build your app into this folder)"));
  if (in.sandbox) line("  Sandbox:         on, the backend can only open this app's folders");
  line("");
  line("  Build your app with your AI agent. In Claude Code, run this once in this folder:");
  line(fmt::format("    claude mcp add kelpford -- kelpford mcp --dir {}", ShellQuote(in.dataDir)));
  line("  Other agents: add that same `kelpford mcp` command as an MCP server.");
  if (!in.relay.empty()) {
    line("");
    line("  Keep this window open to stay online. To keep it running in the background,");
    line("  also after a restart: kelpford service install");
  }
  line("");
  return out;
}

std::string DisplayDir(const std::string& dir, const std::string& cwd) {
  if (cwd.empty() || dir.empty()) return dir;
  std::string c = cwd;
  while (c.size() > 1 && c.ends_with('/')) c.pop_back();
  fs::path base = fs::path(c).lexically_normal();
  fs::path p = fs::path(dir);
  if (p.is_relative()) p = base / p;
  p = p.lexically_normal();
  fs::path rel = p.lexically_relative(base);
  std::string text = rel.string();
  while (text.size() > 1 && text.ends_with('/')) text.pop_back();
  // With cwd "/home/u/app", both "public" and "/home/u/app/public" give "public/", and cwd itself
  // gives "./". "/etc" gives "../../../etc", so "/etc" is returned as given. So is any dir for
  // which no relative form exists and rel comes back empty.
  if (text.empty() || text == ".." || text.starts_with("../")) return dir;
  return text + "/";
}

std::string ShellQuote(std::string_view text) {
  for (char c : text) {
    bool plain = std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' || c == '/' || c == ':' ||
                 c == '\\' || c == '-';
    // One character outside the set is enough to quote the whole text: "/home/u/my app" is quoted
    // because of its space.
    if (!plain) return "\"" + std::string(text) + "\"";
  }
  return std::string(text);
}

}  // namespace kelpford::device
