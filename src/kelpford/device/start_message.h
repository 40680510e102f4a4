// The start message `serve` prints for people once the backend listens:
// on a terminal a short guide (where the app answers, where its files go,
// how to connect an AI agent), otherwise one line for logs.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "tw/tools/console/console.h"

namespace kelpford::device {

struct StartInfo {
  bool terminal = false;  // standard output is a terminal
  std::string relay;      // the relay in use; "" for none
  bool hasToken = false;  // a device token is known for that relay
  std::string appName;    // from device.json
  std::string appURL;     // the public URL, from device.json
  std::string localURL;
  std::string dataDir;
  std::string publicDirDisplay;  // DisplayDir of the public folder
  bool hasFrontend = false;      // the public folder has an index.html
  bool sandbox = false;          // a sandbox was applied
};

// Colours a part of the message; the default leaves text as it is.
using Painter = std::function<std::string(tw::console::Color, std::string_view)>;

std::string StartMessage(const StartInfo& in, const Painter& paint = {});

// A folder as people see it from the working directory: its relative path
// and a trailing separator when it lies inside `cwd` ("./" for `cwd`
// itself), else the path as given (also when `cwd` is empty).
std::string DisplayDir(const std::string& dir, const std::string& cwd);

// `text` as is when it holds only letters, digits and _ . / : \ -,
// otherwise in double quotes.
std::string ShellQuote(std::string_view text);

}  // namespace kelpford::device
