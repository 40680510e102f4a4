// Kept apart so that a new revision recompiles only this file.
#include "kelpford/tunnel/connect_url.h"

#ifndef KF_VERSION
#define KF_VERSION "(untracked)"
#endif

namespace kelpford::tunnel {

std::string_view Version() { return KF_VERSION; }

}  // namespace kelpford::tunnel
