/*
 * Handles POST /api/batch. The body's "requests" list is read, together with the uploads addressed
 * to each item in a multipart body, and checked against the batch settings. It then passes through
 * the OnBatchRequest hook, whose default action runs every item in one transaction. Each item must
 * name a record create, upsert, update or delete route; it becomes a synthetic request that goes
 * to the record handlers, and RecordingWriter captures the answer. The reply lists each item's
 * status and body in order, or gives a 400 that names the failed item.
 */
#include "tw/apis/batch.h"

#include <chrono>
#include <optional>

#include <re2/re2.h>

#include <boost/json/array.hpp>
#include <boost/json/parse.hpp>

#include "tw/apis/answer.h"
#include "tw/apis/base.h"
#include "tw/apis/body_limit.h"
#include "tw/apis/record_crud.h"
#include "tw/core/record.h"
#include "tw/tools/json/json.h"
#include "tw/tools/router/body_limit.h"
#include "tw/tools/router/rereadable.h"
#include "tw/tools/security/random.h"
#include "tw/tools/validation/errors.h"
#include "tw/tools/validation/rules.h"

namespace tw::apis {

namespace bj = boost::json;

// The hook lives in the app store under a fixed key as a shared pointer; the returned reference
// stays valid while the store keeps that pointer.
hook::Hook<BatchRequestEvent>& OnBatchRequest(core::App& app) {
  std::any v = app.Store().GetOrSet("__twBatchRequestHook__",
                                    []() -> std::any { return std::make_shared<hook::Hook<BatchRequestEvent>>(); });
  return **std::any_cast<std::shared_ptr<hook::Hook<BatchRequestEvent>>>(&v);
}

namespace {

// 128 MiB (128 * 1024 * 1024), used when the batch settings give no positive body limit.
constexpr int64_t kDefaultMaxBodySize = 134217728;
// The longest URL accepted for a single batch item.
constexpr size_t kMaxURLLength = 2000;

// Collects what a records handler answers.
class RecordingWriter final : public http::ResponseWriter {
 public:
  http::Header& Header() override { return header_; }
  // Only the first status sticks; a Write before any WriteHeader fixes the status at 200.
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  Result<> Write(std::string_view data) override {
    if (status_ == 0) status_ = 200;
    body_ += data;
    return Ok();
  }
  Result<> Flush() override { return Ok(); }
  // A handler that wrote nothing reports 200.
  int Status() const { return status_ == 0 ? 200 : status_; }
  const std::string& Body() const { return body_; }

 private:
  http::Header header_;
  int status_ = 0;
  std::string body_;
};

// ProcessOne resolves Upsert into Create or Update before any handler runs.
enum class Action { Upsert, Create, Update, Delete };

struct Matched {
  Action action;
  std::string collection;
  std::string id;
  std::string query;  // with its "?", or empty
};

// Matches the upper-cased method plus the URL against the four record routes; a collection or id
// is any segment without '/' or '?'. For example, "patch
// /api/collections/posts/records/abc?expand=x" gives Update, "posts", "abc" and "?expand=x". Any
// other method or path, GET included, gives nothing.
std::optional<Matched> MatchAction(const std::string& method, const std::string& url) {
  static const re2::RE2 kUpsert(R"(^PUT /api/collections/([^\/\?]+)/records(\?.*)?$)");
  static const re2::RE2 kCreate(R"(^POST /api/collections/([^\/\?]+)/records(\?.*)?$)");
  static const re2::RE2 kUpdate(R"(^PATCH /api/collections/([^\/\?]+)/records/([^\/\?]+)(\?.*)?$)");
  static const re2::RE2 kDelete(R"(^DELETE /api/collections/([^\/\?]+)/records/([^\/\?]+)(\?.*)?$)");
  std::string line;
  for (char c : method) line += char(std::toupper(static_cast<unsigned char>(c)));
  line += " " + url;
  Matched m;
  if (RE2::FullMatch(line, kUpsert, &m.collection, &m.query)) {
    m.action = Action::Upsert;
  } else if (RE2::FullMatch(line, kCreate, &m.collection, &m.query)) {
    m.action = Action::Create;
  } else if (RE2::FullMatch(line, kUpdate, &m.collection, &m.id, &m.query)) {
    m.action = Action::Update;
  } else if (RE2::FullMatch(line, kDelete, &m.collection, &m.id, &m.query)) {
    m.action = Action::Delete;
  } else {
    return std::nullopt;
  }
  return m;
}

// The sub-request's body: JSON, or multipart form data (the values as
// "@jsonPayload", each upload as a file part) when it carries files.
std::pair<std::string, std::string> SubBody(const InternalRequest& r) {
  // Without files, the body is plain JSON.
  if (r.files.empty()) return {"application/json", json::Serialize(r.body)};
  // A random suffix makes the boundary unlikely to occur inside the part contents.
  const std::string boundary = "twbatch" + security::PseudorandomString(24);
  std::string out;
  // Quotes, CR and LF in field or file names become '_', so `a"b` turns into `a_b` and cannot end
  // the header value early.
  auto quote = [](std::string_view s) {
    std::string q;
    for (char c : s) q += (c == '"' || c == '\r' || c == '\n') ? '_' : c;
    return q;
  };
  out += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"@jsonPayload\"\r\n\r\n";
  out += json::Serialize(r.body) + "\r\n";
  for (const auto& [key, files] : r.files) {
    for (const auto& f : files) {
      out += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + quote(key) + "\"; filename=\"" +
             quote(f->Filename()) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
      // A file that fails to open, or a read that fails, leaves that part empty or cut short
      // instead of failing the request.
      if (auto reader = f->Open()) {
        char buf[65536];
        for (;;) {
          auto n = (*reader)->Read(buf);
          if (!n || *n == 0) break;
          out.append(buf, *n);
        }
      }
      out += "\r\n";
    }
  }
  out += "--" + boundary + "--\r\n";
  return {"multipart/form-data; boundary=" + boundary, std::move(out)};
}

struct SubResult {
  int status = 200;
  bj::value body;
};

// Builds one sub-request and runs it through a record handler against the transaction app `tx`; an
// item that matches no action fails with 400.
Result<SubResult> ProcessOne(RequestEvent& e, core::App& tx, const InternalRequest& r) {
  auto m = MatchAction(r.method, r.url);
  if (!m) return Fail(RequestEvent::BadRequestError({}, Error("unknown batch request action")));

  std::string method = r.method;
  for (auto& c : method) c = char(std::toupper(static_cast<unsigned char>(c)));
  std::string url = r.url;
  Action action = m->action;
  if (action == Action::Upsert) {
    std::string id;
    // Only a string "id" in the body is looked up; a missing or empty id always creates.
    if (auto it = r.body.find("id"); it != r.body.end() && it->value().is_string()) id = it->value().as_string();
    bool exists = false;
    // The lookup runs in the transaction, so records created earlier in the same batch count as
    // existing.
    if (!id.empty()) exists = bool(tx.FindRecordById(m->collection, id));
    if (exists) {
      action = Action::Update;
      method = "PATCH";
      m->id = id;
      // The rewritten URL keeps the query: PUT ".../posts/records?expand=a" with id "x" becomes
      // PATCH ".../posts/records/x?expand=a".
      url = "/api/collections/" + m->collection + "/records/" + id + m->query;
    } else {
      action = Action::Create;
      method = "POST";
      url = "/api/collections/" + m->collection + "/records" + m->query;
    }
  }

  http::Request sub;
  sub.method = method;
  sub.target = url;
  http::SplitTarget(url, sub.path, sub.rawQuery);
  sub.versionMajor = e.request->versionMajor;
  sub.versionMinor = e.request->versionMinor;
  sub.remoteAddr = e.request->remoteAddr;
  sub.tls = e.request->tls;
  sub.context = e.request->context;
  sub.waiter = e.request->waiter;
  // The sub-request starts with the batch request's headers. The item's own headers override them,
  // except Authorization.
  sub.header = e.request->header;
  for (const auto& [k, v] : r.headers) {
    std::string lower;
    for (char c : k) lower += char(std::tolower(static_cast<unsigned char>(c)));
    if (lower == "authorization") continue;  // the identity is the batch caller's
    sub.header.Set(k, v);
  }
  auto [contentType, payload] = SubBody(r);
  // The content headers are set from the generated body, and Transfer-Encoding is removed, so they
  // describe this payload rather than the batch body.
  sub.header.Set("Content-Type", contentType);
  sub.header.Set("Content-Length", std::to_string(payload.size()));
  sub.header.Del("Transfer-Encoding");
  sub.contentLength = int64_t(payload.size());
  sub.body = std::make_shared<router::RereadableReadCloser>(std::make_shared<http::StringBodyReader>(std::move(payload)));
  // The path values the record handlers read are set by hand, because the sub-request does not go
  // through routing.
  sub.SetPathValue("collection", m->collection);
  if (!m->id.empty()) sub.SetPathValue("id", m->id);

  RecordingWriter recorder;
  router::ResponseWriter rw(recorder);
  // The sub-event shares the caller's auth and stored values but runs against the transaction app,
  // so its writes commit or roll back with the whole batch.
  RequestEvent se;
  se.Attach(rw, sub);
  se.app = &tx;
  se.auth = e.auth;
  se.SetAll(e.GetAll());
  se.Set("infoContext", std::string("batch"));

  Result<> ran = Ok();
  switch (action) {
    case Action::Create: ran = RecordCreate(se); break;
    case Action::Update: ran = RecordUpdate(se); break;
    case Action::Delete: ran = RecordDelete(se); break;
    // Never taken, because Upsert was resolved above.
    case Action::Upsert: break;
  }
  (void)sub.body->Close();
  // A handler error ends this item; Process keeps the error so it can report it under this item's
  // index.
  if (!ran) return Fail(ran.error());
  SubResult out;
  out.status = recorder.Status();
  // A body that is not valid JSON is returned as a JSON string, and an empty body stays null.
  if (!recorder.Body().empty()) {
    boost::system::error_code ec;
    out.body = bj::parse(recorder.Body(), ec);
    if (ec) out.body = bj::string(recorder.Body());
  }
  return out;
}

// Every batch failure is a 400 "Batch transaction failed.", with optional data.
Error BatchFailed(bj::object data = {}) {
  router::ApiError err = router::NewBadRequestError("Batch transaction failed.");
  err.data = std::move(data);
  return err.ToError();
}

// Runs the requests one after another in one transaction. A failure, a
// timeout or the client going away rolls everything back.
Result<> Process(RequestEvent& e, const std::vector<InternalRequest>& batch, std::chrono::seconds timeout) {
  // One deadline covers the whole batch; it is checked before each item and once more after the
  // last item.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<SubResult> results;
  std::optional<size_t> failedAt;
  std::optional<Error> failure;
  auto stopped = [&]() -> std::optional<Error> {
    if (std::chrono::steady_clock::now() > deadline) return Error("batch transaction timeout");
    // A request context that is done, for instance because the client went away, stops the batch
    // just as the timeout does.
    if (e.request->context.Done()) return Error("batch request interrupted");
    return std::nullopt;
  };
  auto r = e.app->RunInTransaction([&](core::App& tx) -> Result<> {
    results.reserve(batch.size());
    for (size_t i = 0; i < batch.size(); ++i) {
      if (auto s = stopped()) return Fail(*s);
      auto one = ProcessOne(e, tx, batch[i]);
      if (!one) {
        failedAt = i;
        failure = one.error();
        return Fail(one.error());
      }
      results.push_back(std::move(*one));
    }
    if (auto s = stopped()) return Fail(*s);
    return Ok();
  });
  if (!r) {
    // A failure not tied to one item (timeout, interruption, or the transaction itself) leaves
    // failedAt unset and gives the bare batch error.
    if (!failedAt) return Fail(BatchFailed());
    // The failed item's API error body goes under data.requests, keyed by the item's index, for
    // example {"requests":{"2":{"code":"batch_request_failed",...}}}.
    router::ApiError sub = router::ToApiError(*failure);
    boost::system::error_code ec;
    bj::value response = bj::parse(sub.ToJSON(), ec);
    bj::object item{{"code", "batch_request_failed"}, {"message", "Batch request failed."}, {"response", response}};
    bj::object requests;
    requests[std::to_string(*failedAt)] = std::move(item);
    return Fail(BatchFailed(bj::object{{"requests", std::move(requests)}}));
  }
  bj::array out;
  // Results keep the request order, each as {"body","status"}.
  for (auto& res : results) out.push_back(bj::object{{"body", std::move(res.body)}, {"status", res.status}});
  return e.JSON(200, out);
}

// Keeps an ApiError such as a body-limit refusal; any other error becomes a 400 about reading the
// batch data.
Error ReadFailed(const Error& cause) {
  return SelectApiError(cause, router::NewBadRequestError("Failed to read the submitted batch data.", cause));
}

// The "requests" list of the bound body.
Result<std::vector<InternalRequest>> ReadRequests(const bj::object& body) {
  std::vector<InternalRequest> out;
  auto it = body.find("requests");
  // A missing or null list gives an empty batch, which validation later refuses as required.
  if (it == body.end() || it->value().is_null()) return out;
  if (!it->value().is_array()) return Fail(Error("requests: not a list"));
  for (const auto& item : it->value().as_array()) {
    if (!item.is_object()) return Fail(Error("requests: an item is not an object"));
    const auto& o = item.as_object();
    InternalRequest r;
    // A missing or null method or url stays empty and is caught by validation; a value that is not
    // a string fails.
    for (auto [key, dst] : {std::pair{"method", &r.method}, std::pair{"url", &r.url}}) {
      auto f = o.find(key);
      if (f == o.end() || f->value().is_null()) continue;
      if (!f->value().is_string()) return Fail(Errorf("requests: {} is not a text", key));
      *dst = std::string(f->value().as_string());
    }
    if (auto f = o.find("body"); f != o.end() && !f->value().is_null()) {
      if (!f->value().is_object()) return Fail(Error("requests: body is not an object"));
      r.body = f->value().as_object();
    }
    if (auto f = o.find("headers"); f != o.end() && !f->value().is_null()) {
      if (!f->value().is_object()) return Fail(Error("requests: headers is not an object"));
      for (const auto& h : f->value().as_object()) {
        if (h.value().is_string()) {
          r.headers[std::string(h.key())] = std::string(h.value().as_string());
        } else {
          // Header values that are not strings are kept as their JSON text, so 5 becomes "5".
          r.headers[std::string(h.key())] = json::Serialize(h.value());
        }
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

// Files of a multipart batch go to their request: "requests.0.avatar" and
// "requests[0].avatar" both give request 0 the upload "avatar".
Result<> AttachFiles(RequestEvent& e, std::vector<InternalRequest>& batch) {
  auto form = e.Form();
  if (!form) return Fail(form.error());
  for (const auto& [key, files] : (*form)->files) {
    for (size_t i = 0; i < batch.size(); ++i) {
      for (const std::string& prefix : {"requests." + std::to_string(i) + ".", "requests[" + std::to_string(i) + "]."}) {
        // A key equal to the bare prefix is skipped; the rest of the key after the prefix becomes
        // the file field name, and both prefix forms add to the same field.
        if (!key.starts_with(prefix) || key.size() == prefix.size()) continue;
        auto& dst = batch[i].files[key.substr(prefix.size())];
        dst.insert(dst.end(), files.begin(), files.end());
      }
    }
  }
  return Ok();
}

Result<> BatchTransaction(RequestEvent& e) {
  // Settings are read once, as a snapshot, and used for the whole request.
  const auto cfg = e.app->Settings().Snapshot().batch;
  // When batching is disabled or maxRequests is below 1, every batch is refused with 403.
  if (!cfg.enabled || cfg.maxRequests < 1) return Fail(RequestEvent::ForbiddenError("Batch requests are not allowed."));
  const int64_t limit = cfg.maxBodySize > 0 ? cfg.maxBodySize : kDefaultMaxBodySize;
  // The batch's own body limit replaces the global one, which BindBatchApi unbinds.
  if (auto r = SetBodyLimit(e, limit); !r) return Fail(r.error());

  bj::object body;
  if (auto r = e.BindBody(body); !r) return Fail(ReadFailed(r.error()));
  auto batch = ReadRequests(body);
  if (!batch) return Fail(ReadFailed(batch.error()));
  // Uploads are attached only for multipart bodies; a JSON batch carries no files.
  if (e.request->header.Get("Content-Type").starts_with("multipart/form-data")) {
    if (auto r = AttachFiles(e, *batch); !r) {
      return Fail(SelectApiError(r.error(), router::NewBadRequestError("Failed to read the submitted batch files data.", r.error())));
    }
  }

  validation::Errors errs;
  // Needs at least one item and at most maxRequests items. Then each item needs a listed method
  // and a non-empty URL of at most 2000 characters, and item errors are keyed by index.
  if (auto c = validation::Required(batch->empty())) {
    errs.Set("requests", *c);
  } else if (int64_t(batch->size()) > cfg.maxRequests) {
    errs.Set("requests", validation::ErrLengthTooLong(0, size_t(cfg.maxRequests)));
  } else {
    validation::Errors items;
    for (size_t i = 0; i < batch->size(); ++i) {
      const auto& r = (*batch)[i];
      validation::Errors one;
      if (auto c = validation::Required(r.method.empty())) {
        one.Set("method", *c);
      } else if (auto c = validation::In(r.method, {"GET", "POST", "PUT", "PATCH", "DELETE"})) {
        one.Set("method", *c);
      }
      if (auto c = validation::Required(r.url.empty())) {
        one.Set("url", *c);
      } else if (auto c = validation::Length(r.url.size(), 0, kMaxURLLength)) {
        one.Set("url", *c);
      }
      if (!one.empty()) items.Set(std::to_string(i), std::move(one));
    }
    if (!items.empty()) errs.Set("requests", std::move(items));
  }
  if (!errs.empty()) return Fail(RequestEvent::BadRequestError("Invalid batch request data.", validation::ToError(errs)));

  BatchRequestEvent ev;
  ev.request = &e;
  ev.batch = std::move(*batch);
  // A timeout of zero or less falls back to 3 seconds.
  const auto timeout = std::chrono::seconds(cfg.timeout > 0 ? cfg.timeout : 3);
  // Process is the action handed to the hook; it runs with the event's request and batch.
  return OnBatchRequest(*e.app).TriggerWith(ev, [timeout](BatchRequestEvent& ev) -> Result<> {
    return Process(*ev.request, ev.batch, timeout);
  });
}

}  // namespace

// Batch items call the record handlers directly rather than going through this router, so
// route-level middlewares do not run for them.
void BindBatchApi(core::App&, RouterGroup& api) {
  // The batch settings limit the body instead of the global limit.
  api.POST("/batch", BatchTransaction).Unbind({kBodyLimitId});
}

}  // namespace tw::apis
