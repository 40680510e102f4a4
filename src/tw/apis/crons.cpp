// The scheduled jobs API under "/api/crons" (superusers only): the list of
// jobs and running one now, in the background.
#include <algorithm>
#include <cstdio>
#include <exception>
#include <thread>

#include <boost/json/array.hpp>

#include "tw/apis/base.h"
#include "tw/apis/middlewares_auth.h"

namespace tw::apis {

namespace {

Result<> List(RequestEvent& e) {
  auto jobs = e.app->Cron().Jobs();
  // User jobs by id first; the system jobs after them in their own order.
  std::stable_sort(jobs.begin(), jobs.end(), [](const cron::JobPtr& a, const cron::JobPtr& b) {
    const bool sa = a->Id().starts_with("__tw");
    const bool sb = b->Id().starts_with("__tw");
    if (sa != sb) return sb;
    if (sa) return false;
    return a->Id() < b->Id();
  });
  boost::json::array out;
  for (const auto& j : jobs) out.push_back(boost::json::object{{"id", j->Id()}, {"expression", j->Expression()}});
  return e.JSON(200, out);
}

Result<> Run(RequestEvent& e) {
  const std::string_view id = e.request->PathValue("id");
  cron::JobPtr job;
  for (const auto& j : e.app->Cron().Jobs()) {
    if (j->Id() == id) {
      job = j;
      break;
    }
  }
  if (!job) return Fail(RequestEvent::NotFoundError("Missing or invalid cron job"));
  std::thread([job] {
    try {
      if (auto r = job->Run(); !r) std::fprintf(stderr, "[FireAndForget] RECOVERED FROM PANIC: %s\n", r.error().message().c_str());
    } catch (...) {
      std::fprintf(stderr, "[FireAndForget] RECOVERED FROM PANIC: unknown exception\n");
    }
  }).detach();
  return e.NoContent(204);
}

}  // namespace

void BindCronApi(core::App&, RouterGroup& api) {
  auto& g = api.Group("/crons");
  g.Bind(RequireSuperuserAuth());
  g.GET("", List);
  g.POST("/{id}", Run);
}

}  // namespace tw::apis
