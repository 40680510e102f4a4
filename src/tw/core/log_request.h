// The request log entry: one entry per HTTP request, built from what the
// web layer knows about the finished request and logged through the app
// logger, honouring the logs settings (off with maxDays 0, the client IPs
// only with logIP, the auth record id only with logAuthId).
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include <boost/json/value.hpp>

#include "tw/tools/logger/logger.h"

namespace tw::core {

class BaseApp;
using App = BaseApp;

struct RequestLogError {
  std::string message;                        // an API error's message, or the error text
  std::optional<boost::json::value> details;  // an API error's data
  int status = 0;                             // an API error's status; 0 for other errors
};

struct RequestLogInfo {
  std::string method;
  std::string uri;  // path and query as received
  int status = 0;   // the status written; 0 when none was
  std::optional<std::chrono::system_clock::time_point> start;
  std::optional<boost::json::value> meta;  // the request's "twLogMeta" value
  std::optional<RequestLogError> error;
  std::string referer;
  std::string userAgent;
  std::string authCollection;  // the auth record's collection name; empty for guests
  std::string authId;
  std::string userIP;    // the client IP as resolved (trusted proxy headers)
  std::string remoteIP;  // the connection's peer address
  bool skipSuccessLog = false;  // the route keeps successful requests out of the log
};

// The entry's level, message and attributes; nothing when the request is
// not to be logged (request logs off, or a success on a route that skips
// them).
struct RequestLogEntry {
  logger::Level level = logger::Level::Info;
  std::string message;
  logger::Attrs attrs;
};
std::optional<RequestLogEntry> BuildRequestLog(App& app, const RequestLogInfo& info);

// Builds the entry and logs it (the logger only queues it).
void LogRequest(App& app, const RequestLogInfo& info);

// `s` cut to `maxChars` characters followed by "..." when longer.
std::string CutWithEllipsis(std::string_view s, size_t maxChars);

// The URI with the values of credential-carrying query parameters
// ("token", "code") replaced by "***".
std::string RedactURI(std::string_view uri);

// Percent-decoding of a URI; nothing when an escape is malformed.
std::optional<std::string> UnescapeURI(std::string_view uri);

}  // namespace tw::core
