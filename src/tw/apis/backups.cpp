// The backups API under "/api/backups": list, create, upload, download
// (with a superuser file token), delete and restore the archives of the
// backups storage.
#include <chrono>
#include <optional>
#include <thread>

#include <re2/re2.h>

#include <boost/json/array.hpp>

#include "tw/apis/answer.h"
#include "tw/apis/base.h"
#include "tw/apis/body_limit.h"
#include "tw/apis/ip_list.h"
#include "tw/apis/middlewares_auth.h"
#include "tw/core/tokens.h"
#include "tw/tools/http/waiter.h"
#include "tw/tools/router/bind.h"
#include "tw/tools/types/datetime.h"
#include "tw/tools/validation/errors.h"
#include "tw/tools/validation/rules.h"

namespace tw::apis {

namespace bj = boost::json;

namespace {

// The busy text shared by Create and Restore; Restore adds a final period to it.
constexpr const char* kBusy = "Try again later - another backup/restore process has already been started";

// The key of the backup in progress as kept in the app store; it is empty when no entry exists or
// the stored value is not a string.
std::string ActiveBackup(core::App& app) {
  auto v = app.Store().GetOk(core::kActiveBackupKey);
  if (!v) return {};
  if (auto* s = std::any_cast<std::string>(&*v)) return *s;
  return {};
}
// Any entry under the active-backup key counts as busy, whatever its value.
bool Busy(core::App& app) { return app.Store().Has(core::kActiveBackupKey); }

// A key of the backups storage as a path value: one plain file name.
bool ValidKey(std::string_view key) {
  // Rejects an empty key, "." and "..", and any key holding a slash, a backslash or a NUL. So
  // "a.zip" passes, but "x/a.zip" and "..\\a.zip" fail.
  return !key.empty() && key != "." && key != ".." && key.find('/') == std::string_view::npos &&
         key.find('\\') == std::string_view::npos && key.find('\0') == std::string_view::npos;
}

// Runs `fn` with the backups storage off the server thread.
template <class T>
Result<T> WithStorage(RequestEvent& e, const std::function<Result<T>(filesystem::System&)>& fn) {
  // `out` is filled inside the blocking call and read right after it, so the lambda must have run
  // by the time RunBlocking returns. A storage that fails to load gives a 500 error and `fn` is
  // not called.
  std::optional<Result<T>> out;
  http::RunBlocking(*e.request, [&] {
    auto fs = e.app->NewBackupsFilesystem();
    if (!fs) {
      out.emplace(Fail(RequestEvent::InternalServerError("Failed to load backups filesystem.", fs.error())));
      return;
    }
    out.emplace(fn(**fs));
  });
  return std::move(*out);
}

Result<> List(RequestEvent& e) {
  // Unlike WithStorage, this loads the storage on the calling thread and answers a load failure
  // with 400, not 500.
  auto fs = e.app->NewBackupsFilesystem();
  if (!fs) return Fail(RequestEvent::BadRequestError("Failed to load backups filesystem.", fs.error()));
  std::optional<Result<std::vector<filesystem::ListObject>>> items;
  http::RunBlocking(*e.request, [&] { items.emplace((*fs)->List("")); });
  if (!*items) return Fail(RequestEvent::BadRequestError("Failed to retrieve backup items. Raw error: \n" + items->error().message()));
  bj::array out;
  for (const auto& o : **items) {
    // Directories are skipped; each file is listed with its key, its size and its modification
    // time as a DateTime string.
    if (o.isDir) continue;
    out.push_back(bj::object{{"key", o.key}, {"size", o.size}, {"modified", types::DateTime::FromTimePoint(o.modTime).String()}});
  }
  return e.JSON(200, out);
}

Result<> Create(RequestEvent& e) {
  // Refuses at once while any backup or restore is marked active.
  if (Busy(*e.app)) return Fail(RequestEvent::BadRequestError(kBusy));
  bj::object body;
  if (auto r = e.BindBody(body); !r) {
    return Fail(SelectApiError(r.error(), router::NewBadRequestError("An error occurred while loading the submitted data.", r.error())));
  }
  std::string name;
  // A missing or null "name" leaves the name empty; that skips validation, and the empty name goes
  // to CreateBackup as it is.
  if (auto it = body.find("name"); it != body.end() && !it->value().is_null()) {
    if (!it->value().is_string()) return Fail(RequestEvent::BadRequestError("An error occurred while loading the submitted data."));
    name = std::string(it->value().as_string());
  }
  // Lowercase letters, digits, underscore and hyphen, ending in ".zip": "daily_1.zip" passes,
  // "Daily.zip" fails.
  static const re2::RE2 kName(R"(^[a-z0-9_-]+\.zip$)");
  if (!name.empty()) {
    validation::Errors errs;
    // The checks run in order and stop at the first failure: a length of 1 to 150, then the
    // pattern, then whether the name already exists in storage.
    if (auto c = validation::Length(name.size(), 1, 150)) {
      errs.Set("name", *c);
    } else if (auto c = validation::Match(name, kName)) {
      errs.Set("name", *c);
    } else {
      auto exists = WithStorage<bool>(e, [&](filesystem::System& fs) { return fs.Exists(name); });
      // A failed existence check is treated like an existing file, so a storage that cannot be
      // read rejects the name.
      if (!exists || *exists) {
        errs.Set("name", validation::FieldError{"validation_backup_name_exists",
                                                "The backup file name is invalid or already exists.", {}});
      }
    }
    if (!errs.empty()) {
      return Fail(RequestEvent::BadRequestError("An error occurred while validating the submitted data.", validation::ToError(errs)));
    }
  }
  std::optional<Result<>> made;
  http::RunBlocking(*e.request, [&] { made.emplace(e.app->CreateBackup(Context::Background(), name)); });
  if (!*made) {
    // CreateBackup errors whose message starts with "try again later" are answered with the busy
    // text; any other failure is wrapped as "Failed to create backup.".
    if (made->error().message().starts_with("try again later")) return Fail(RequestEvent::BadRequestError(kBusy));
    return Fail(RequestEvent::BadRequestError("Failed to create backup.", made->error()));
  }
  return e.NoContent(204);
}

Result<> Upload(RequestEvent& e) {
  constexpr const char* kInvalid = "An error occurred while validating the submitted data.";
  // The upload field must be named "file"; only the first upload in it is used.
  auto files = e.FindUploadedFiles("file");
  validation::Errors errs;
  std::shared_ptr<filesystem::File> file;
  if (!files) {
    // A missing file becomes a field-level "required" error. Any other form error is answered
    // directly, and it keeps its ApiError, such as a body-limit refusal.
    if (!files.error().Is(router::ErrMissingFile())) {
      return Fail(SelectApiError(files.error(), router::NewBadRequestError(kInvalid, files.error())));
    }
    errs.Set("file", validation::ErrRequired());
  } else {
    file = files->front();
    auto type = file->ContentType();
    // The stored name is the one the client sent, so it must be a plain
    // archive name that cannot point anywhere else in the storage.
    static const re2::RE2 kName(R"(^[\w@.-]+\.zip$)");
    const std::string& name = file->OriginalName;
    // A missing content type fails the same way as one that does not start with "application/zip".
    if (!type || !type->starts_with("application/zip")) {
      errs.Set("file", validation::FieldError{"validation_invalid_mime_type", "\"{{.name}}\" mime type must be one of: {{.types}}.",
                                              {{"name", name}, {"types", std::string("application/zip")}}});
    } else if (!ValidKey(name) || name.find("..") != std::string::npos || !RE2::FullMatch(name, kName)) {
      errs.Set("file", validation::FieldError{"validation_invalid_backup_name",
                                              "The backup file name must be a plain .zip file name.", {}});
    } else {
      // As in Create, an existence check that fails counts as an existing file.
      auto exists = WithStorage<bool>(e, [&](filesystem::System& fs) { return fs.Exists(name); });
      if (!exists || *exists) {
        errs.Set("file", validation::FieldError{"validation_backup_name_exists",
                                                "Backup file with the specified name already exists.", {}});
      }
    }
  }
  if (!errs.empty()) return Fail(RequestEvent::BadRequestError(kInvalid, validation::ToError(errs)));
  // `file` is set here, because every path that had no file recorded an error above.
  auto stored = WithStorage<bool>(e, [&](filesystem::System& fs) -> Result<bool> {
    if (auto r = fs.UploadFile(*file, file->OriginalName); !r) return Fail(r.error());
    return true;
  });
  if (!stored) return Fail(RequestEvent::BadRequestError("Failed to upload backup.", stored.error()));
  return e.NoContent(204);
}

// This route runs without the auth middleware: the caller proves itself with a superuser file
// token in the "token" query parameter.
Result<> Download(RequestEvent& e) {
  const std::string key(e.request->PathValue("key"));
  std::string token;
  // Only the first "token" parameter is used.
  for (auto& [k, v] : router::ParseQuery(e.request->rawQuery)) {
    if (k == "token") {
      token = v;
      break;
    }
  }
  core::RecordPtr auth;
  if (!token.empty()) {
    // Lookup failures and records that are not superusers both leave the request without auth.
    if (auto found = e.app->FindAuthRecordByToken(token, {core::kTokenTypeFile}); found && (*found)->IsSuperuser()) {
      auth = *found;
    }
  }
  // The superuser IP allow-list is checked here for the token's holder; an empty list allows any
  // IP.
  if (auth) {
    auto ips = e.app->Settings().Snapshot().superuserIPs;
    if (!ips.empty() && !IPInList(e.RealIP(), ips)) auth = nullptr;
  }
  // A missing, unknown or disallowed token gives the same 403. The key is checked only after this,
  // so its validity is not revealed before authorization.
  if (!auth) return Fail(RequestEvent::ForbiddenError("Insufficient permissions to access the resource."));
  if (!ValidKey(key)) return Fail(RequestEvent::NotFoundError());
  auto fs = e.app->NewBackupsFilesystem();
  if (!fs) return Fail(RequestEvent::InternalServerError("Failed to load backups filesystem.", fs.error()));
  // The request context is replaced by one that expires after 10 minutes, which bounds the time
  // spent serving. `cancel` releases it after Serve returns.
  auto [ctx, cancel] = context::WithTimeout(e.request->context, std::chrono::minutes(10));
  e.request->context = ctx;
  auto r = (*fs)->Serve(*e.response, *e.request, key, key);
  cancel();
  // A serve failure becomes a 404 only when nothing has been written yet; once bytes went out, the
  // original error is returned.
  if (!r && !e.Written()) return Fail(RequestEvent::NotFoundError({}, r.error()));
  return r;
}

Result<> Delete(RequestEvent& e) {
  const std::string key(e.request->PathValue("key"));
  // The backup in progress cannot be deleted. An empty key skips this check and then fails
  // ValidKey below.
  if (!key.empty() && ActiveBackup(*e.app) == key) {
    return Fail(RequestEvent::BadRequestError("The backup is currently being used and cannot be deleted."));
  }
  if (!ValidKey(key)) return Fail(RequestEvent::BadRequestError("Invalid or already deleted backup file. Raw error: \ninvalid backup key"));
  // A missing file is reported as "the backup file does not exist" before Delete is tried.
  auto deleted = WithStorage<bool>(e, [&](filesystem::System& fs) -> Result<bool> {
    auto exists = fs.Exists(key);
    if (!exists) return Fail(exists.error());
    if (!*exists) return Fail(Error("the backup file does not exist"));
    if (auto r = fs.Delete(key); !r) return Fail(r.error());
    return true;
  });
  if (!deleted) {
    // Storage load failures, which WithStorage marks as 500, pass through unchanged; every other
    // failure becomes a 400 carrying the raw message.
    if (auto api = router::FindApiError(deleted.error()); api && api->status == 500) return Fail(deleted.error());
    return Fail(RequestEvent::BadRequestError("Invalid or already deleted backup file. Raw error: \n" + deleted.error().message()));
  }
  return e.NoContent(204);
}

Result<> Restore(RequestEvent& e) {
  if (Busy(*e.app)) return Fail(RequestEvent::BadRequestError(std::string(kBusy) + "."));
  const std::string key(e.request->PathValue("key"));
  if (!ValidKey(key)) return Fail(RequestEvent::BadRequestError("Missing or invalid backup file."));
  auto exists = WithStorage<bool>(e, [&](filesystem::System& fs) { return fs.Exists(key); });
  if (!exists) {
    // Same split as in Delete: a 500 from loading the storage passes through, and other
    // existence-check errors become a 400.
    if (auto api = router::FindApiError(exists.error()); api && api->status == 500) return Fail(exists.error());
    return Fail(RequestEvent::BadRequestError("Missing or invalid backup file.", exists.error()));
  }
  if (!*exists) return Fail(RequestEvent::BadRequestError("Missing or invalid backup file."));
  // Only the raw app pointer goes to the detached thread, so the app must outlive the restore.
  core::App* app = e.app;
  // The request answers 204 at once. The restore runs on a detached thread, starts after a
  // one-second pause and has a 10-minute limit, and a failure is only logged.
  std::thread([app, key] {
    std::this_thread::sleep_for(std::chrono::seconds(1));
    auto [ctx, cancel] = context::WithTimeout(Context::Background(), std::chrono::minutes(10));
    if (auto r = app->RestoreBackup(ctx, key); !r) {
      app->Logger().Error("Failed to restore backup", {logger::Attr("key", key), logger::Attr("error", r.error().message())});
    }
    cancel();
  }).detach();
  return e.NoContent(204);
}

}  // namespace

// Every route needs superuser auth except download, which checks its own file token; upload also
// drops the default body limit.
void BindBackupsApi(core::App&, RouterGroup& api) {
  auto& g = api.Group("/backups");
  g.GET("", List).Bind(RequireSuperuserAuth());
  g.POST("", Create).Bind(RequireSuperuserAuth());
  g.POST("/upload", Upload).Bind(RequireSuperuserAuth()).Unbind({kBodyLimitId});
  g.GET("/{key}", Download);
  g.DELETE("/{key}", Delete).Bind(RequireSuperuserAuth());
  g.POST("/{key}/restore", Restore).Bind(RequireSuperuserAuth());
}

}  // namespace tw::apis
