/*
 * Serves the files API: POST /files/token issues a file token for the authenticated record, and
 * GET /files/{collection}/{recordId}/{filename} sends a record's file or one of its thumbnails.
 * Download finds the collection, the record and the file field whose value lists the filename. For
 * a protected field it checks the view rule as the record behind a file token. For a view
 * collection it switches the base path to the source record. A known thumb size on an image is
 * served from a thumbnail made through GenerateThumbOnce; if that fails, the original is served
 * with thumbError set. Both routes end by triggering a per-app hook whose final handler writes the
 * response, so handlers bound before it can change the event.
 */
#include "tw/apis/files.h"

#include <algorithm>
#include <any>
#include <memory>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "tw/apis/files_thumbs.h"
#include "tw/apis/ip_list.h"
#include "tw/apis/middlewares_auth.h"
#include "tw/apis/rate_limit.h"
#include "tw/core/tokens.h"
#include "tw/tools/http/waiter.h"
#include "tw/tools/router/bind.h"
#include "tw/tools/types/quote.h"

namespace tw::apis {

namespace {

// Store key under which each app keeps its single FileHooks, so every OnFileDownloadRequest and
// OnFileTokenRequest call for that app reaches the same hooks.
constexpr const char* kStoreKey = "__twFileRequestHooks__";
// Thumb size accepted for every file field, even when the field's own thumbs list leaves it out.
constexpr std::string_view kDefaultThumbSize = "100x100";

struct FileHooks {
  hook::Hook<FileDownloadRequestEvent> download;
  hook::Hook<FileTokenRequestEvent> token;
};

// Creates the FileHooks on first use through GetOrSet. The shared_ptr held in the std::any keeps
// the object alive while the store holds it, so the returned reference stays valid for that long.
FileHooks& Hooks(core::App& app) {
  auto v = app.Store().GetOrSet(kStoreKey, [] { return std::any(std::make_shared<FileHooks>()); });
  return *std::any_cast<std::shared_ptr<FileHooks>>(v);
}

// Both name and id are tags, so a handler bound by either one matches; a null collection gives no
// tags.
std::vector<std::string> CollectionTags(const core::CollectionPtr& c) {
  if (!c) return {};
  return {c->name, c->id};
}

// Parameters after ';' are cut off before comparing, so "image/png; x=1" compares as "image/png".
// The comparison is case-sensitive.
bool ThumbableType(std::string_view type) {
  if (auto semi = type.find(';'); semi != std::string_view::npos) type = type.substr(0, semi);
  return type == "image/png" || type == "image/jpg" || type == "image/jpeg" || type == "image/gif" ||
         type == "image/webp";
}

// The file field of `record` whose value holds `filename`.
std::shared_ptr<const core::FileField> FieldHolding(const core::Record& record, const std::string& filename) {
  // Fields are scanned in collection order and the first file field listing the name wins;
  // non-string items are skipped.
  for (const auto& f : record.Collection()->fields) {
    auto ff = std::dynamic_pointer_cast<const core::FileField>(f);
    if (!ff) continue;
    for (const auto& item : core::FileItems(record.GetRaw(ff->GetName()))) {
      if (auto* s = std::get_if<std::string>(&item); s && *s == filename) return ff;
    }
  }
  // No file field lists the filename; Download turns this into a 404.
  return nullptr;
}

// First value for `name`, or empty when absent, so an empty value and a missing one look the same
// to callers.
std::string QueryValue(const http::Request& req, std::string_view name) {
  for (auto& [k, v] : router::ParseQuery(req.rawQuery)) {
    if (k == name) return v;
  }
  return {};
}

// The default final handler replies 200 with {"token": te.token}, so a hook handler that changes
// te.token changes the reply.
Result<> FileToken(RequestEvent& e) {
  // Without an auth record there is nothing to issue a token for, so this is a 401.
  if (!e.auth) return Fail(router::Event::UnauthorizedError("Missing auth context."));
  auto token = e.auth->NewFileToken();
  if (!token) return Fail(router::Event::InternalServerError("Failed to generate file token.", token.error()));
  FileTokenRequestEvent ev;
  ev.request = &e;
  ev.record = e.auth;
  ev.token = *token;
  return OnFileTokenRequest(*e.app).Trigger(ev, {[](FileTokenRequestEvent& te) -> Result<> {
    return te.request->JSON(200, boost::json::object{{"token", te.token}});
  }});
}

// Whether the request may read a protected file of `record`: the "token"
// query value as a file token, checked against the view rule.
Result<bool> CanReadProtected(RequestEvent& e, const core::CollectionPtr& c, const core::Record& record) {
  // Stays null unless the query carries a valid file token; the view rule is then checked as that
  // token's record, not the request's own auth.
  core::RecordPtr tokenAuth;
  if (auto token = QueryValue(*e.request, "token"); !token.empty()) {
    // Only tokens of the file type are looked up; a failed lookup leaves tokenAuth null, and the
    // rule runs with no auth.
    auto found = e.app->FindAuthRecordByToken(token, {core::kTokenTypeFile});
    if (found) tokenAuth = *found;
  }
  // A superuser file token counts only from an IP in superuserIPs when that list is non-empty;
  // otherwise it is dropped and the check runs with no auth.
  if (tokenAuth && tokenAuth->IsSuperuser()) {
    auto ips = e.app->Settings().Snapshot().superuserIPs;
    if (!ips.empty() && !IPInList(e.RealIP(), ips)) tokenAuth = nullptr;
  }
  auto info = e.RequestInfo();
  if (!info) return Fail(router::Event::InternalServerError("Failed to load request info.", info.error()));
  // Works on a copy so the request's own info keeps its context and auth.
  core::RequestInfo copy = *info;
  copy.context = "protectedFile";
  copy.auth = tokenAuth;
  // An error from CanAccessRecord counts as denied instead of being returned.
  auto ok = e.app->CanAccessRecord(record, &copy, c->viewRule);
  return ok && *ok;
}

// Each lookup failure ends in a 404, and so does a denied protected file.
Result<> Download(RequestEvent& e) {
  auto c = e.app->FindCachedCollectionByNameOrId(e.request->PathValue("collection"));
  if (!c) return Fail(router::Event::NotFoundError({}, c.error()));
  const std::string recordId(e.request->PathValue("recordId"));
  const std::string filename(e.request->PathValue("filename"));
  auto record = e.app->FindRecordById(*c, recordId);
  if (!record) return Fail(router::Event::NotFoundError({}, record.error()));
  // Only names listed in one of the record's file fields go on to the filesystem.
  auto field = FieldHolding(**record, filename);
  if (!field) return Fail(router::Event::NotFoundError({}, Error("no file field holds the file")));

  // Only protected fields need the token check; other files are served here with no access check.
  if (field->protected_) {
    auto ok = CanReadProtected(e, *c, **record);
    if (!ok) return Fail(ok.error());
    if (!*ok) {
      return Fail(router::Event::NotFoundError({}, Error("insufficient permissions to access the file resource")));
    }
  }

  std::string base = (*record)->BaseFilesPath();
  // A view record's files live under its source record, found through the view file lookup, so the
  // base path switches to that record.
  if ((*c)->IsView()) {
    auto source = e.app->FindRecordByViewFile(*c, field->GetName(), filename);
    if (!source) {
      return Fail(router::Event::NotFoundError({}, Errorf("failed to fetch view file field record: {}", source.error())));
    }
    base = (*source)->BaseFilesPath();
  }

  auto fs = e.app->NewFilesystem();
  if (!fs) return Fail(router::Event::InternalServerError("Filesystem initialization failure.", fs.error()));
  // Shared ownership lets the thumbnail lambda and the final hook handler keep the filesystem
  // after this function returns.
  std::shared_ptr<filesystem::System> storage = std::move(*fs);
  const bool remote = storage->Remote();
  // Runs `fn` directly for a local filesystem. For a remote one it runs inside http::RunBlocking,
  // and the result stored there is returned.
  auto blocking = [&](auto fn) {
    if (!remote) return fn();
    std::optional<decltype(fn())> out;
    http::RunBlocking(*e.request, [&] { out.emplace(fn()); });
    return std::move(*out);
  };

  const std::string originalPath = base + "/" + filename;
  std::string servedPath = originalPath;
  std::string servedName = filename;
  std::optional<Error> thumbError;

  const std::string thumb = QueryValue(*e.request, "thumb");
  if (!thumb.empty()) {
    // Any other size falls back to the original, with thumbError set below.
    const bool known = thumb == kDefaultThumbSize ||
                       std::find(field->thumbs.begin(), field->thumbs.end(), thumb) != field->thumbs.end();
    bool served = false;
    if (known) {
      auto attrs = blocking([&] { return storage->Attributes(originalPath); });
      if (!attrs) return Fail(router::Event::NotFoundError({}, attrs.error()));
      if (ThumbableType(attrs->contentType)) {
        // For thumb "100x100" and file "a.png" under base B, the path is
        // B/thumbs_a.png/100x100_a.png and the served name is 100x100_a.png.
        const std::string thumbName = thumb + "_" + filename;
        const std::string thumbPath = base + "/thumbs_" + filename + "/" + thumbName;
        auto exists = blocking([&] { return storage->Exists(thumbPath); });
        Result<> made = Ok();
        // A failed existence check is treated like a missing thumbnail, so generation is tried.
        if (!exists || !*exists) {
          const int64_t maxPixels = EnvThumbLimits().maxSourcePixels;
          // The thumbnail path is the single-flight key, so concurrent requests for one thumbnail
          // share one generation. The lambda captures by value because it runs inside RunBlocking.
          made = GenerateThumbOnce(*e.request, thumbPath, [storage, originalPath, thumbPath, thumb, maxPixels] {
            return storage->CreateThumb(originalPath, thumbPath, thumb, maxPixels);
          });
        }
        if (made) {
          servedPath = thumbPath;
          servedName = thumbName;
        } else {
          // On failure the original stays the served file; the error is logged and passed on to
          // hooks as thumbError.
          e.app->Logger().Warn("Fallback to original - failed to create thumb " + thumbName,
                               {logger::Attr("error", made.error()), logger::Attr("original", originalPath),
                                logger::Attr("thumb", thumbPath)});
          thumbError = made.error();
        }
        // Set even on failure, so the generic message below doesn't replace the real error.
        served = true;
      }
    }
    // Reached for unknown sizes and for originals whose type can't be thumbnailed.
    if (!served) {
      thumbError = Error(fmt::format("the thumb size {} or the original file format are not supported", types::Quote(thumb)));
    }
  }

  // Drops any X-Frame-Options header, such as the SAMEORIGIN one SecurityHeaders sets, so served
  // files can be framed.
  e.response->Header().Del("X-Frame-Options");
  FileDownloadRequestEvent ev;
  ev.request = &e;
  ev.collection = *c;
  ev.record = *record;
  ev.fileField = field;
  ev.servedPath = servedPath;
  ev.servedName = servedName;
  ev.thumbError = thumbError;
  // The final handler serves de.servedPath under de.servedName, so hook handlers can change what
  // is sent by changing these fields.
  return OnFileDownloadRequest(*e.app).Trigger(ev, {[storage](FileDownloadRequestEvent& de) -> Result<> {
    auto r = storage->Serve(*de.request->response, *de.request->request, de.servedPath, de.servedName);
    // A serve failure becomes a 404 only while nothing is written yet; once output has started,
    // the raw error is returned.
    if (!r && !de.request->Written()) return Fail(router::Event::NotFoundError({}, r.error()));
    return r;
  }});
}

}  // namespace

std::vector<std::string> FileDownloadRequestEvent::Tags() const { return CollectionTags(collection); }
std::vector<std::string> FileTokenRequestEvent::Tags() const {
  return record ? CollectionTags(record->Collection()) : std::vector<std::string>{};
}

// Each call wraps the same app-wide hook from Hooks(app), so handlers bound through any returned
// value run for Download.
hook::TaggedHook<FileDownloadRequestEvent> OnFileDownloadRequest(core::App& app, std::vector<std::string> tags) {
  return {Hooks(app).download, std::move(tags)};
}
hook::TaggedHook<FileTokenRequestEvent> OnFileTokenRequest(core::App& app, std::vector<std::string> tags) {
  return {Hooks(app).token, std::move(tags)};
}

// The download route goes through a per-collection rate limit; the token route requires an
// authenticated record.
void BindFilesApi(core::App&, RouterGroup& api) {
  auto& g = api.Group("/files");
  g.POST("/token", FileToken).Bind(RequireAuth());
  g.GET("/{collection}/{recordId}/{filename}", Download)
      .Bind(CollectionRateLimit("collection", "/api/files/{collection}/{recordId}/{filename}", {"file"}));
}

}  // namespace tw::apis
