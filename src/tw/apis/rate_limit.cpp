/*
 * Decides whether a request may pass under the settings' rate-limit rules. CheckRateLimit builds
 * the request's labels and picks a rule for them and the caller's audience. It then derives a
 * limiter key and asks the matching limiter in the shared store whether this client IP still has
 * room. The store lives in the application store under one key. The AppRateLimiters call that
 * creates it also schedules the hourly clean-up and binds a settings-reload handler that drops the
 * store, so the limiters are rebuilt with the new limits.
 */
#include "tw/apis/rate_limit.h"

#include <chrono>

#include "tw/apis/ip_list.h"
#include "tw/apis/middlewares.h"
#include "tw/core/collection.h"
#include "tw/core/settings.h"
#include "tw/tools/cron/cron.h"

namespace tw::apis {

namespace {

int64_t NowUnix() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Drops the store of `app` together with its job and reload handler.
void DestroyStore(core::App& app) {
  // Removing all three lets the next AppRateLimiters call create a fresh store and bind them
  // again. A limiter keeps the limits it was created with, so only a new store picks up changed
  // rules.
  app.OnSettingsReload().Unbind({kRateLimitersSettingsHookId});
  app.Cron().Remove(kRateLimitersCleanupJobId);
  app.Store().Remove(kRateLimitersStoreKey);
}

}  // namespace

std::vector<std::string> RateLimitLabels(std::string_view method, std::string_view path,
                                         const RateLimitScope* scope) {
  std::vector<std::string> labels;
  if (scope) {
    // The list holds two labels per tag plus the two route labels. Example: scope posts with tags
    // {create} and GET /api/x give posts:create, *:create, GET /api/x and /api/x.
    labels.reserve(scope->tags.size() * 2 + 2);
    for (const auto& t : scope->tags) labels.push_back(scope->collectionName + ":" + t);
    for (const auto& t : scope->tags) labels.push_back("*:" + t);
  }
  labels.push_back(std::string(method) + " " + std::string(path));
  labels.emplace_back(path);
  return labels;
}

std::shared_ptr<RateLimiters> AppRateLimiters(core::App& app) {
  bool created = false;
  // created is set only by the call whose factory runs, so the clean-up job and the reload handler
  // are added once per store.
  std::any v = app.Store().GetOrSet(kRateLimitersStoreKey, [&]() -> std::any {
    created = true;
    return std::make_shared<RateLimiters>();
  });
  auto* limiters = std::any_cast<std::shared_ptr<RateLimiters>>(&v);
  // The pointer is null when the key holds a value of another type.
  if (!limiters) return nullptr;
  if (created) {
    // The job holds a weak pointer so it does not keep a dropped store alive. Once the store is
    // gone, the job does nothing.
    std::weak_ptr<RateLimiters> weak = *limiters;
    // In cron syntax this runs at minute 2 of every hour.
    auto added = app.Cron().Add(kRateLimitersCleanupJobId, "2 * * * *", [weak] {
      if (auto l = weak.lock()) l->CleanAll(NowUnix());
    });
    if (!added) app.Logger().Warn("Failed to schedule the rate limiters clean-up", {{"error", added.error().message()}});
    app.OnSettingsReload().Bind({[](core::SettingsReloadEvent& e) -> Result<> {
                                   // The rest of the reload chain runs first, and the store is
                                   // dropped only when that succeeds.
                                   if (auto r = e.Next(); !r) return r;
                                   DestroyStore(*e.app);
                                   return Ok();
                                 },
                                 kRateLimitersSettingsHookId, 0});
  }
  return *limiters;
}

Result<> CheckRateLimit(RequestEvent& e, const RateLimitScope* scope) {
  if (!e.app || e.HasSuperuserAuth()) return Ok();
  core::App& app = *e.app;
  // A single field of the live settings is read without its lock; the
  // rules are copied consistently below.
  if (!app.Settings().rateLimits.enabled) return Ok();
  const core::RateLimitsConfig config = app.Settings().Snapshot().rateLimits;
  // The flag is checked again on the snapshot, which may differ from the unlocked read above.
  if (!config.enabled) return Ok();
  const std::string clientKey = e.RealIP();
  if (!config.excludedIPs.empty() && IPInList(clientKey, config.excludedIPs)) return Ok();

  const auto labels = RateLimitLabels(e.request->method, e.request->path, scope);
  // The empty audience lets rules meant for everyone match alongside the auth or guest rules.
  const std::vector<std::string> audiences = {"", e.auth ? core::kRateLimitAudienceAuth
                                                         : core::kRateLimitAudienceGuest};
  auto rule = config.FindRateLimitRule(labels, audiences);
  if (!rule) return Ok();

  std::string key;
  if (scope) {
    // Scoped keys include the collection id, so two collections matched by the same "*:tag" rule
    // are counted separately. For example, id c1, pattern /r and tag create give c1/rcreate plus
    // the audience.
    key = scope->collectionId + scope->routePattern;
    for (const auto& t : scope->tags) key += t;
  } else {
    key = rule->label;
  }
  key += rule->audience;

  auto limiters = AppRateLimiters(app);
  // A store or limiter failure is logged and the request passes.
  if (!limiters) {
    app.Logger().Error("Failed to retrieve app rate limiters store");
    return Ok();
  }
  auto limiter = limiters->GetOrCreate(key, rule->maxRequests, rule->duration);
  if (!limiter) {
    app.Logger().Error("Failed to retrieve app rate limiter", {{"key", key}});
    return Ok();
  }
  // A request without a client IP is logged and passes. The check comes after GetOrCreate, so the
  // limiter exists anyway.
  if (clientKey.empty()) {
    app.Logger().Warn("Empty rate limit client key");
    return Ok();
  }
  if (limiter->Allow(clientKey, NowUnix())) return Ok();
  return Fail(RequestEvent::TooManyRequestsError("Too Many Requests.",
                                                 std::string("triggered rate limit rule: ") + rule->String()));
}

Handler RateLimit() {
  return {[](RequestEvent& e) -> Result<> {
            if (auto r = CheckRateLimit(e); !r) return r;
            return e.Next();
          },
          kRateLimitId, kRateLimitPriority};
}

Handler CollectionRateLimit(std::string collectionParam, std::string routePattern, std::vector<std::string> tags) {
  return {[param = std::move(collectionParam), pattern = std::move(routePattern),
           tags = std::move(tags)](RequestEvent& e) -> Result<> {
            // Without an app, the lookup becomes a failure, which gives the same 404 as an unknown
            // collection.
            auto c = e.app ? e.app->FindCachedCollectionByNameOrId(e.request->PathValue(param))
                           : Result<core::CollectionPtr>(Fail("no app"));
            if (!c || !*c) return Fail(RequestEvent::NotFoundError("Missing or invalid collection context."));
            // The scope is built for each request from the resolved collection and a copy of the
            // captured tags.
            RateLimitScope scope{(*c)->id, (*c)->name, pattern, tags};
            if (auto r = CheckRateLimit(e, &scope); !r) return r;
            return e.Next();
          },
          kRateLimitId, kRateLimitPriority};
}

}  // namespace tw::apis
