/*
 * Answers whether a request's signed-in record is a superuser; guests never are.
 */
#include "tw/core/request_info.h"

#include "tw/core/record.h"

namespace tw::core {

bool RequestInfo::HasSuperuserAuth() const { return auth && auth->IsSuperuser(); }

}  // namespace tw::core
