// Event: what every middleware and route action of the router receives:
// the request, the response writer, a per-request store, the response
// helpers and the ApiError constructors.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "tw/tools/filesystem/file.h"
#include "tw/tools/hook/event.h"
#include "tw/tools/http/request.h"
#include "tw/tools/http/response.h"
#include "tw/tools/router/api_error.h"
#include "tw/tools/router/multipart.h"
#include "tw/tools/router/response_writer.h"

namespace tw::router {

class Event : public hook::Event {
 public:
  // The current writer: the router's wrapper, or what a middleware put
  // around it.
  http::ResponseWriter* response = nullptr;
  http::Request* request = nullptr;

  // Called by the router before the chain runs.
  void Attach(ResponseWriter& rw, http::Request& req) {
    base_ = &rw;
    response = &rw;
    request = &req;
  }

  // The per-request store.
  const std::any* Get(std::string_view key) const;
  void Set(std::string key, std::any value);
  const std::map<std::string, std::any, std::less<>>& GetAll() const { return store_; }
  void SetAll(std::map<std::string, std::any, std::less<>> values);

  bool Written() const { return base_ && base_->Written(); }
  int Status() const { return base_ ? base_->Status() : 0; }
  Result<> Flush() { return response->Flush(); }
  bool IsTLS() const { return request->tls; }
  // The direct peer's IP without the port, IPv6 in full expanded form.
  std::string RemoteIP() const;

  // Response helpers: each sets "Content-Type" only when none is set yet.
  Result<> JSON(int status, const boost::json::value& v);
  // `text` is JSON already serialised; `searchResult` when it is a page
  // envelope, whose "items" alone the "fields" picking applies to. Both
  // JSON helpers keep only the "fields" query value's parts of a 2xx body.
  Result<> JSONText(int status, std::string_view text, bool searchResult = false);
  Result<> String(int status, std::string_view text);
  Result<> HTML(int status, std::string_view text);
  Result<> Blob(int status, std::string_view contentType, std::string_view bytes);
  Result<> NoContent(int status);
  // Fails with a 500 ApiError "Invalid redirect status code." outside 300-399.
  Result<> Redirect(int status, std::string_view url);

  // The request's multipart form, parsed on first use with 16 MiB of
  // memory (larger files in temporary files, removed with the last
  // reference to them).
  Result<std::shared_ptr<MultipartForm>> Form();
  // The files uploaded under `key`; ErrMissingFile when there are none.
  Result<std::vector<std::shared_ptr<filesystem::File>>> FindUploadedFiles(std::string_view key);
  // Binds the body into `dst` by its Content-Type (see router::BindBody).
  Result<> BindBody(boost::json::object& dst);

  // ApiError constructors, as errors ready to return.
  static Error BadRequestError(std::string_view message = {}, std::any raw = {});
  static Error UnauthorizedError(std::string_view message = {}, std::any raw = {});
  static Error ForbiddenError(std::string_view message = {}, std::any raw = {});
  static Error NotFoundError(std::string_view message = {}, std::any raw = {});
  static Error TooManyRequestsError(std::string_view message = {}, std::any raw = {});
  static Error InternalServerError(std::string_view message = {}, std::any raw = {});
  static Error ApiErrorOf(int status, std::string_view message = {}, std::any raw = {});

 private:
  // The "fields" query value when `status` is a success, else "".
  std::string FieldsToPick(int status) const;
  Result<> WriteBody(int status, std::string_view contentType, std::string_view body);

  ResponseWriter* base_ = nullptr;
  std::map<std::string, std::any, std::less<>> store_;
  std::shared_ptr<router::MultipartForm> form_;
};

// "no such file": a form without files under the asked key.
const Error& ErrMissingFile();

// Answers `err` as the ApiError JSON body, unless the response was already
// written (a handler that answered and then failed keeps its answer). HEAD
// requests get the status and headers only.
void ErrorHandler(Event& e, const Error& err);

// Expands an IP address text to its full form (IPv6 without "::"
// compression, lower-case hex); other text comes back unchanged.
std::string ExpandIP(std::string_view ip);
// Whether `text` is an IPv4 or IPv6 address.
bool IsIP(std::string_view text);

}  // namespace tw::router
