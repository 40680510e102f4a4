// The agent's own superuser: one record of _superusers with a fixed e-mail
// address on a local-only domain, created on first use with a random
// password that nobody signs in with. The agent signs its auth tokens for
// that record itself.
#pragma once

#include <string>

#include "tw/core/app.h"
#include "tw/tools/errors/error.h"

namespace kelpford::agent {

// Never changes, so that every run finds the same record.
inline constexpr const char* kAgentEmail = "mcp-agent@kelpford.localhost";

// A new auth token of the agent's superuser, creating the superuser first
// when it does not exist yet.
tw::Result<std::string> AgentSuperuserToken(tw::core::App& app);

}  // namespace kelpford::agent
