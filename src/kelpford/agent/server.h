// The agent server: kelpford's tools for AI agents on an MCP server. The
// linking tools reuse the device's pairing and connecting procedures; the
// data tools call the running backend's REST API through Backend.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

#include <boost/json/object.hpp>

#include "kelpford/agent/backend.h"
#include "kelpford/mcp/server.h"
#include "tw/core/app.h"
#include "tw/tools/errors/error.h"

namespace kelpford::agent {

class Agent {
 public:
  // `relayFlag` is --relay (may be empty); `version` the program's version.
  Agent(tw::core::App& app, std::string relayFlag, std::string version);

  // An MCP server with the identity, the instructions and every tool.
  std::unique_ptr<mcp::Server> NewServer();

  // The tools, in the order they are registered. Arguments fit the tools'
  // input schemas.
  tw::Result<boost::json::object> Status();
  tw::Result<boost::json::object> CreateBackend(const boost::json::object& args);
  tw::Result<boost::json::object> CheckPairing();
  tw::Result<boost::json::object> Connect(const boost::json::object& args);
  tw::Result<boost::json::object> ListCollections();
  // The tools that answer with the backend's JSON: the body as it came, or
  // {"ok":true} for an empty one.
  tw::Result<std::string> GetCollection(const boost::json::object& args);
  tw::Result<std::string> CreateCollection(const boost::json::object& args);
  tw::Result<std::string> UpdateCollection(const boost::json::object& args);
  tw::Result<std::string> DeleteCollection(const boost::json::object& args);
  tw::Result<std::string> ListRecords(const boost::json::object& args);
  tw::Result<std::string> CreateRecord(const boost::json::object& args);
  tw::Result<std::string> UpdateRecord(const boost::json::object& args);
  tw::Result<std::string> DeleteRecord(const boost::json::object& args);

 private:
  // The relay argument when given, else --relay, else device.json's.
  tw::Result<std::string> RelayOf(const boost::json::object& args) const;
  std::string DocsLink(const std::string& relay) const;

  std::string dataDir_;
  std::string relayFlag_;
  std::string version_;
  Backend backend_;
};

// The data folder's parent: the path up to its last "/" or "\" (without
// it), or "." when there is no such separator after the first character.
std::string ParentOf(const std::string& dataDir);

}  // namespace kelpford::agent
