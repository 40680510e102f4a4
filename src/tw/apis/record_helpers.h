// What the records API handlers share: access rules as finder conditions,
// the single-row table that create rules are checked against, the
// submitted data of a request, and the enrichment every record gets
// before it is sent (visibility flags, expansion, the enrich hook).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "tw/apis/request_event.h"
#include "tw/core/record.h"
#include "tw/core/request_info.h"

namespace tw::apis {

// A finder modifier ANDing `rule` into the query for a non-superuser (the
// rule's resolver allows hidden fields). Superusers and an empty rule add
// nothing; an absent rule is the caller's to refuse before.
core::App::QueryModifier RuleCondition(const core::App& app, const core::CollectionPtr& collection,
                                       const core::RequestInfo& info, const core::Rule& rule);

// Whether `rule` holds for `record` as if it were stored: the record's
// database values are selected as one row of a table named after the
// collection (WITH ... AS (SELECT ...)) and the rule is checked on it.
Result<bool> RuleHoldsForNewRecord(core::App& app, const core::Record& record, const core::RequestInfo& info,
                                   const std::string& rule);

// The submitted data of the request for `record`: the body with the
// modifier keys ("field+", "+field", "field-") applied; hidden fields are
// dropped for non-superusers (an auth record's password excepted).
Result<std::vector<std::pair<std::string, core::Value>>> RecordDataFromRequest(RequestEvent& e,
                                                                               const core::Record& record);

// Runs the enrich hook for each record, then sets the visibility flags and
// expands the relations named by `defaultExpands` and the "expand" query
// value. Failures of the flags or of expansion are logged, not returned.
Result<> EnrichRecords(RequestEvent& e, const std::vector<core::RecordPtr>& records,
                       std::vector<std::string> defaultExpands = {});
Result<> EnrichRecord(RequestEvent& e, const core::RecordPtr& record, std::vector<std::string> defaultExpands = {});
// The same for a request known only by its snapshot (a realtime
// subscriber): the enrich hook, the visibility flags, then `expands`.
Result<> EnrichRecordsFor(core::App& app, const core::RequestInfo& info, const std::vector<core::RecordPtr>& records,
                          const std::vector<std::string>& expands);
// Splits a comma-separated "expand" value into its paths.
std::vector<std::string> SplitExpand(std::string_view text);

// The records as a JSON array text / one record as JSON text.
std::string RecordsJSON(const std::vector<core::RecordPtr>& records);
std::string RecordJSON(const core::Record& record);

}  // namespace tw::apis
