// The snapshot of a request that access rules read as @request.*: query
// and header values, the bound body, the signed-in record, the method and
// the context the snapshot is evaluated in.
#pragma once

#include <map>
#include <memory>
#include <string>

#include <boost/json/object.hpp>

namespace tw::core {

class Record;

struct RequestInfo {
  std::map<std::string, std::string> query;    // first value of each parameter
  std::map<std::string, std::string> headers;  // first value, snake_case keys
  boost::json::object body;
  std::shared_ptr<Record> auth;  // none for guests
  std::string method;
  std::string context = "default";

  // Whether `auth` belongs to the "_superusers" collection.
  bool HasSuperuserAuth() const;
};

}  // namespace tw::core
