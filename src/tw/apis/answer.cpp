/*
 * Implements the answer helpers: AnswerAfterCommit writes at once outside a transaction, or
 * registers the write as a completion callback of the running transaction and drops it when the
 * transaction ends with an error; SelectApiError keeps errors that already carry an ApiError.
 */
#include "tw/apis/answer.h"

#include <memory>

namespace tw::apis {

Result<> AnswerAfterCommit(core::App& app, std::function<Result<>()> write) {
  core::TxAppInfo* tx = app.TxInfo();
  if (!tx) return write();
  tx->OnComplete([write = std::move(write)](const std::optional<Error>& txErr) -> Result<> {
    if (txErr) return Ok();
    return write();
  });
  return Ok();
}

Error SelectApiError(const Error& err, const router::ApiError& fallback) {
  if (router::FindApiError(err)) return err;
  return fallback.ToError();
}

}  // namespace tw::apis
