// Log: one stored log entry, a row of `_logs` in the auxiliary database,
// and how a buffered entry becomes one (message and attribute size limits).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "tw/core/model.h"
#include "tw/tools/db/value.h"
#include "tw/tools/logger/logger.h"
#include "tw/tools/types/datetime.h"

namespace tw::core {

inline constexpr const char* kLogsTable = "_logs";
// Longest stored message, in bytes.
inline constexpr size_t kLogMessageMaxBytes = 8000;
// The attribute limit when the settings give 0.
inline constexpr int64_t kLogDefaultMaxDataSize = 16384;
// Marks attributes that were cut to the size limit.
inline constexpr const char* kLogTruncatedKey = "__tw_truncated__";

class Log : public BaseModel {
 public:
  int64_t level = 0;
  std::string message;
  boost::json::object data;
  types::DateTime created;

  std::string TableName() const override { return kLogsTable; }
  // id, level, message, data (JSON text) and created.
  Result<db::ColumnMap> DBExport(App& app) override;
  // {"id", "created", "level", "message", "data"}
  boost::json::object ToJSON() const;
  // A stored row (marked as saved).
  static Result<std::shared_ptr<Log>> FromRow(const db::Row& row);
};

using LogPtr = std::shared_ptr<Log>;

// One hour of LogsStats: the number of entries and the hour as
// "2006-01-02 15:00:00".
struct LogsStatsItem {
  int64_t total = 0;
  std::string date;
  bool operator==(const LogsStatsItem&) const = default;
};

// A `_logs` id: 15 characters from 0-9 and a-z, 9 for the time in
// milliseconds and 6 for a per-process sequence. Ids of later entries sort
// after earlier ones, so rows are appended to the primary key index instead
// of landing on random pages (about 3.5 times the insert rate).
std::string NewLogId(std::chrono::system_clock::time_point t);

// A new `_logs` row for a buffered entry: a fresh id, the message cut to
// kLogMessageMaxBytes, the attributes as JSON limited to `maxDataSize`
// bytes (0: kLogDefaultMaxDataSize).
LogPtr NewLogFromEntry(const logger::Log& entry, int64_t maxDataSize);

// Appends the stored `data` text of `attrs`: what NewLogFromEntry stores,
// without building the object on the usual path.
void LogDataJSON(std::string& out, const logger::Attrs& attrs, int64_t maxDataSize);

// Attributes whose JSON text is longer than `limit` bytes keep their
// leading members that fit, plus kLogTruncatedKey: true.
boost::json::object LimitLogData(boost::json::object data, size_t limit);

// `s` cut to at most `maxBytes` bytes, never inside a UTF-8 sequence.
std::string_view CutUTF8(std::string_view s, size_t maxBytes);

}  // namespace tw::core
