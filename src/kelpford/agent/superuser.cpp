#include "kelpford/agent/superuser.h"

#include "tw/core/record.h"
#include "tw/tools/db/conn.h"

namespace kelpford::agent {

tw::Result<std::string> AgentSuperuserToken(tw::core::App& app) {
  // From the database, not this process's cache: the running backend may
  // have changed the collection's token secrets since this process started.
  auto superusers = app.FindCollectionByNameOrId(tw::core::kSuperusersCollectionName);
  if (!superusers) return tw::Fail(superusers.error());

  auto found = app.FindAuthRecordByEmail(*superusers, kAgentEmail);
  tw::core::RecordPtr su;
  if (found) {
    su = *found;
  } else if (found.error().Is(tw::db::ErrNoRows())) {
    su = tw::core::Record::New(*superusers);
    su->SetEmail(kAgentEmail);
    su->SetRandomPassword();
    if (auto r = app.Save(*su); !r) return tw::Fail(r.error().Wrap("creating the agent's superuser"));
  } else {
    return tw::Fail(found.error());
  }
  return su->NewAuthToken();
}

}  // namespace kelpford::agent
