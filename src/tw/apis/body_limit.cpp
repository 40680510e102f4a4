/*
 * Turns the router's request body limit into a middleware whose handler sets the fixed limit and
 * then continues the chain, stopping on failure.
 */
#include "tw/apis/body_limit.h"

#include "tw/tools/router/body_limit.h"

namespace tw::apis {

Result<> SetBodyLimit(RequestEvent& e, int64_t limit) { return router::LimitRequestBody(*e.request, limit); }

Handler BodyLimit(int64_t limit) {
  return {[limit](RequestEvent& e) -> Result<> {
            if (auto r = SetBodyLimit(e, limit); !r) return r;
            return e.Next();
          },
          kBodyLimitId, kBodyLimitPriority};
}

}  // namespace tw::apis
