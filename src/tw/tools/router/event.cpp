/*
 * Implements the per-request Event that handlers use: a keyed store of arbitrary values, access to
 * the request's body, form and client address, and helpers that write typed responses. Multipart
 * parsing goes through the event's form_ cache, so Form, FindUploadedFiles and BindBody parse the
 * body once between them. Successful JSON responses honor a "fields" query parameter by picking
 * those fields before serializing. ErrorHandler writes a failed handler's error in the JSON
 * ApiError shape, unless a response was already written.
 */
#include "tw/tools/router/event.h"

#include <arpa/inet.h>

#include <cstdio>

#include <fmt/format.h>

#include "tw/tools/json/json.h"
#include "tw/tools/picker/pick.h"
#include "tw/tools/router/bind.h"
#include "tw/tools/router/rereadable.h"

namespace tw::router {

const std::any* Event::Get(std::string_view key) const {
  auto it = store_.find(key);
  return it == store_.end() ? nullptr : &it->second;
}

// Replaces any previous value of the key.
void Event::Set(std::string key, std::any value) { store_[std::move(key)] = std::move(value); }

// Merges: keys absent from values are kept, and given keys overwrite.
void Event::SetAll(std::map<std::string, std::any, std::less<>> values) {
  for (auto& [k, v] : values) store_[k] = std::move(v);
}

const Error& ErrMissingFile() {
  // One static instance, returned by reference to every caller.
  static const Error err("no such file");
  return err;
}

Result<std::shared_ptr<MultipartForm>> Event::Form() {
  return ParseMultipartForm(*request, int64_t(kDefaultMaxMemory), &form_);
}

Result<std::vector<std::shared_ptr<filesystem::File>>> Event::FindUploadedFiles(std::string_view key) {
  auto form = Form();
  if (!form) return Fail(form.error());
  auto files = FormFiles(*form, key);
  // A form without files for key is reported as an error, not as an empty list.
  if (files.empty()) return Fail(ErrMissingFile());
  return files;
}

Result<> Event::BindBody(boost::json::object& dst) { return router::BindBody(*request, dst, &form_); }

std::string ExpandIP(std::string_view ip) {
  std::string text(ip);
  in6_addr a6{};
  if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
    if (text.find('.') != std::string::npos || text.find("::ffff:") == 0) {
      // An IPv4 address mapped into IPv6 is reported in its IPv4 form.
      bool mapped = true;
      for (int i = 0; i < 10; ++i) mapped = mapped && a6.s6_addr[i] == 0;
      mapped = mapped && a6.s6_addr[10] == 0xff && a6.s6_addr[11] == 0xff;
      if (mapped) return fmt::format("{}.{}.{}.{}", a6.s6_addr[12], a6.s6_addr[13], a6.s6_addr[14], a6.s6_addr[15]);
    }
    std::string out;
    // Other IPv6 addresses are written in full as eight zero-padded groups, so "::1" becomes
    // "0000:0000:0000:0000:0000:0000:0000:0001".
    for (int i = 0; i < 16; i += 2) {
      if (i) out.push_back(':');
      out += fmt::format("{:02x}{:02x}", a6.s6_addr[i], a6.s6_addr[i + 1]);
    }
    return out;
  }
  // Text that does not parse as IPv6 is returned as given, IPv4 included.
  return text;
}

bool IsIP(std::string_view text) {
  std::string s(text);
  in6_addr a6{};
  in_addr a4{};
  return inet_pton(AF_INET, s.c_str(), &a4) == 1 || inet_pton(AF_INET6, s.c_str(), &a6) == 1;
}

std::string Event::RemoteIP() const {
  std::string_view addr = request->remoteAddr;
  // A bracketed host like "[::1]:8080" is cut at ']'; a missing ']' takes the rest.
  if (addr.starts_with('[')) {
    auto close = addr.find(']');
    return ExpandIP(addr.substr(1, close == std::string_view::npos ? addr.size() - 1 : close - 1));
  }
  auto colon = addr.rfind(':');
  // A port is stripped only when there is exactly one colon, so an unbracketed IPv6 address is
  // left whole.
  if (colon != std::string_view::npos && addr.find(':') == colon) addr = addr.substr(0, colon);
  return ExpandIP(addr);
}

Result<> Event::WriteBody(int status, std::string_view contentType, std::string_view body) {
  // A Content-Type already set by the handler is kept.
  if (!contentType.empty() && !response->Header().Has("Content-Type")) {
    response->Header().Set("Content-Type", contentType);
  }
  response->WriteHeader(status);
  // The header is written even for an empty body.
  if (body.empty()) return Ok();
  return response->Write(body);
}

std::string Event::FieldsToPick(int status) const {
  // Field picking applies only to 2xx responses, so error bodies keep their full shape.
  if (status < 200 || status > 299 || !request) return {};
  return std::string(FirstValue(ParseQuery(request->rawQuery), "fields"));
}

Result<> Event::JSON(int status, const boost::json::value& v) {
  if (auto fields = FieldsToPick(status); !fields.empty()) {
    // Picks on a copy, leaving the caller's value untouched.
    boost::json::value picked = v;
    if (auto r = picker::Pick(picked, fields); !r) return r;
    return WriteBody(status, "application/json", json::Serialize(picked));
  }
  return WriteBody(status, "application/json", json::Serialize(v));
}

Result<> Event::JSONText(int status, std::string_view text, bool searchResult) {
  if (auto fields = FieldsToPick(status); !fields.empty()) {
    auto v = json::Parse(text);
    if (!v) return Fail(v.error());
    // searchResult selects PickSearchResult instead of Pick; a pick failure is returned before
    // anything is written.
    auto r = searchResult ? picker::PickSearchResult(*v, fields) : picker::Pick(*v, fields);
    if (!r) return r;
    return WriteBody(status, "application/json", json::Serialize(*v));
  }
  return WriteBody(status, "application/json", text);
}

Result<> Event::String(int status, std::string_view text) {
  return WriteBody(status, "text/plain; charset=utf-8", text);
}

Result<> Event::HTML(int status, std::string_view text) { return WriteBody(status, "text/html; charset=utf-8", text); }

Result<> Event::Blob(int status, std::string_view contentType, std::string_view bytes) {
  return WriteBody(status, contentType, bytes);
}

Result<> Event::NoContent(int status) {
  response->WriteHeader(status);
  return Ok();
}

Result<> Event::Redirect(int status, std::string_view url) {
  // A status outside 300–399 writes nothing and fails with a 500 ApiError.
  if (status < 300 || status > 399) return Fail(NewInternalServerError("Invalid redirect status code.").ToError());
  response->Header().Set("Location", url);
  response->WriteHeader(status);
  return Ok();
}

Error Event::BadRequestError(std::string_view m, std::any raw) { return NewBadRequestError(m, std::move(raw)).ToError(); }
Error Event::UnauthorizedError(std::string_view m, std::any raw) {
  return NewUnauthorizedError(m, std::move(raw)).ToError();
}
Error Event::ForbiddenError(std::string_view m, std::any raw) { return NewForbiddenError(m, std::move(raw)).ToError(); }
Error Event::NotFoundError(std::string_view m, std::any raw) { return NewNotFoundError(m, std::move(raw)).ToError(); }
Error Event::TooManyRequestsError(std::string_view m, std::any raw) {
  return NewTooManyRequestsError(m, std::move(raw)).ToError();
}
Error Event::InternalServerError(std::string_view m, std::any raw) {
  return NewInternalServerError(m, std::move(raw)).ToError();
}
Error Event::ApiErrorOf(int status, std::string_view m, std::any raw) {
  return NewApiError(status, m, std::move(raw)).ToError();
}

void ErrorHandler(Event& e, const Error& err) {
  // Once a response is written, the error is dropped, so headers are not sent twice.
  if (e.Written()) return;
  auto& h = e.response->Header();
  if (!h.Has("Content-Type")) h.Set("Content-Type", "application/json");
  ApiError api = ToApiError(err);
  e.response->WriteHeader(api.status);
  // HEAD responses get the status and headers but no body.
  if (e.request->method == "HEAD") return;
  if (auto r = e.response->Write(api.ToJSON()); !r) {
    // A failed write can only be logged, because the status has already been sent.
    std::fprintf(stderr, "failed to write the error response: %s\n", r.error().message().c_str());
  }
}

}  // namespace tw::router
