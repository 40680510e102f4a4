// The hidden `superuser` command: create, upsert, update, delete, otp and
// ips, all working on the `_superusers` auth collection.
#pragma once

#include "tw/tidewell.h"

namespace tw::cmd {

// Adds `superuser` and its six subcommands to the root command of `app`.
CLI::App* AddSuperuserCommand(Tidewell& app);

}  // namespace tw::cmd
