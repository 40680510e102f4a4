// The batch API: POST /api/batch runs record create, update, upsert and
// delete requests through the records API handlers inside one database
// transaction, all or nothing.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "tw/apis/request_event.h"
#include "tw/tools/hook/hook.h"
#include "tw/tools/router/multipart.h"

namespace tw::apis {

struct InternalRequest {
  std::string method;
  std::string url;
  boost::json::object body;
  std::map<std::string, std::string> headers;
  // Uploads for the body, by field key (from the batch's multipart parts).
  std::map<std::string, std::vector<std::shared_ptr<router::FormFile>>> files;
};

struct BatchRequestEvent : hook::Event {
  RequestEvent* request = nullptr;
  std::vector<InternalRequest> batch;  // hooks may inspect or change it
};

hook::Hook<BatchRequestEvent>& OnBatchRequest(core::App& app);

void BindBatchApi(core::App& app, RouterGroup& api);

}  // namespace tw::apis
