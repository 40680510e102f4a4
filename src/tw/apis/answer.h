// Helpers shared by the API handlers: answers that wait for the commit of
// a hook-provided transaction, and the choice of error to answer after a
// binding or validation step.
#pragma once

#include <functional>

#include "tw/apis/request_event.h"

namespace tw::apis {

// Writes the answer with `write` at once, or, when `app` is a
// transaction, once it has committed (nothing is written on rollback).
Result<> AnswerAfterCommit(core::App& app, std::function<Result<>()> write);

// `err` when it is or wraps an ApiError (a body-limit refusal, ...),
// otherwise `fallback`.
Error SelectApiError(const Error& err, const router::ApiError& fallback);

}  // namespace tw::apis
