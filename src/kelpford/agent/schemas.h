// The JSON Schemas of the agent's tools: what each takes and, for the tools
// with a record of their own, what each answers.
#pragma once

#include <boost/json/object.hpp>

namespace kelpford::agent::schemas {

boost::json::object Empty();
boost::json::object CollectionRef();
boost::json::object NewCollection();
boost::json::object CollectionChange();
boost::json::object CreateBackend();
boost::json::object Connect();
boost::json::object RecordList();
boost::json::object NewRecord();
boost::json::object RecordChange();
boost::json::object RecordRef();

boost::json::object StatusOutput();
boost::json::object PendingOutput();
boost::json::object PairingOutput();
boost::json::object CollectionsOutput();

}  // namespace kelpford::agent::schemas
