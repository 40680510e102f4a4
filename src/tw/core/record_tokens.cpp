// Issuing auth tokens for records and finding the record of a token.
#include <algorithm>

#include <fmt/format.h>

#include "tw/core/app.h"
#include "tw/core/tokens.h"
#include "tw/tools/security/jwt.h"
#include "tw/tools/types/quote.h"

namespace tw::core {

namespace json = boost::json;

// Maps a token type to the collection's matching token settings; any other type gives nullptr,
// which FindAuthRecordByToken reports as an unknown token type.
const TokenConfig* TokenConfigFor(const Collection& c, std::string_view type) {
  if (type == kTokenTypeAuth) return &c.auth.authToken;
  if (type == kTokenTypeFile) return &c.auth.fileToken;
  if (type == kTokenTypeEmailChange) return &c.auth.emailChangeToken;
  if (type == kTokenTypeVerification) return &c.auth.verificationToken;
  if (type == kTokenTypePasswordReset) return &c.auth.passwordResetToken;
  return nullptr;
}

namespace {

// Signs `claims` (type, id and collectionId added) for `record` with the
// key of `type`; `duration` zero or less means the type's duration.
Result<std::string> Issue(const Record& record, const char* type, json::object claims,
                          std::chrono::seconds duration = std::chrono::seconds(0)) {
  const auto& c = record.Collection();
  if (!c || !c->IsAuth()) return Fail("not an auth collection record");
  const TokenConfig* cfg = TokenConfigFor(*c, type);
  // The signing key is the record's own token key followed by the type's secret, the same
  // concatenation FindAuthRecordByToken verifies with, so changing either part makes that record's
  // earlier tokens of this type fail verification.
  const std::string key = record.TokenKey() + cfg->secret;
  if (key.empty()) return Fail("missing or invalid signing key");
  // For example, NewFileToken passes no duration, so its token gets the file token's configured
  // duration.
  if (duration.count() <= 0) duration = std::chrono::seconds(cfg->duration);

  json::object all;
  all.reserve(claims.size() + 3);
  all[kTokenClaimType] = type;
  all[kTokenClaimId] = record.id;
  all[kTokenClaimCollectionId] = c->id;
  // Caller claims are copied after the three fixed ones, so a caller claim with the same name
  // would replace the fixed value.
  for (auto& kv : claims) all[kv.key()] = std::move(kv.value());
  return security::NewJWT(all, key, duration);
}

}  // namespace

Result<std::string> Record::NewAuthToken() const {
  return Issue(*this, kTokenTypeAuth, {{kTokenClaimRefreshable, true}});
}

// Static auth tokens carry refreshable=false, so RefreshAuthToken hands them back unchanged; a
// duration of zero or less falls back to the auth token duration.
Result<std::string> Record::NewStaticAuthToken(std::chrono::seconds duration) const {
  return Issue(*this, kTokenTypeAuth, {{kTokenClaimRefreshable, false}}, duration);
}

Result<std::string> Record::NewVerificationToken() const {
  return Issue(*this, kTokenTypeVerification, {{kTokenClaimEmail, Email()}});
}

Result<std::string> Record::NewPasswordResetToken() const {
  return Issue(*this, kTokenTypePasswordReset, {{kTokenClaimEmail, Email()}});
}

Result<std::string> Record::NewEmailChangeToken(std::string_view newEmail) const {
  return Issue(*this, kTokenTypeEmailChange, {{kTokenClaimEmail, Email()}, {kTokenClaimNewEmail, newEmail}});
}

Result<std::string> Record::NewFileToken() const { return Issue(*this, kTokenTypeFile, {}); }

Result<std::string> RefreshAuthToken(const Record& record, std::string_view presented) {
  // The claims are read without checking the signature; only a refreshable claim that is the
  // boolean true yields a new token, while absent, false or the text "true" return the presented
  // token as it is.
  auto claims = security::ParseUnverifiedJWT(presented);
  if (!claims) return Fail(claims.error());
  const auto* refreshable = claims->if_contains(kTokenClaimRefreshable);
  if (refreshable && refreshable->is_bool() && refreshable->get_bool()) return record.NewAuthToken();
  return std::string(presented);
}

Result<RecordPtr> BaseApp::FindAuthRecordByToken(std::string_view token,
                                                 const std::vector<std::string>& validTypes) const {
  if (token.empty()) return Fail("missing token");

  // The claims say which record and key to check against; nothing is
  // trusted until the signature is verified below.
  auto claims = security::ParseUnverifiedJWT(token);
  if (!claims) return Fail(claims.error());
  // Missing or non-string claims read as empty, so they fail the combined check below rather than
  // erroring one by one.
  auto text = [&](const char* name) -> std::string {
    const auto* v = claims->if_contains(name);
    return v && v->is_string() ? std::string(v->get_string()) : std::string();
  };
  const std::string id = text(kTokenClaimId);
  const std::string collectionId = text(kTokenClaimCollectionId);
  const std::string type = text(kTokenClaimType);
  if (id.empty() || collectionId.empty() || type.empty()) return Fail("missing or invalid token claims");

  // An empty validTypes accepts every type; otherwise a type of "file" against {"auth","file"}
  // passes, and against {"auth"} fails, listing the expected types comma-joined.
  if (!validTypes.empty() && std::find(validTypes.begin(), validTypes.end(), type) == validTypes.end()) {
    return Fail(fmt::format("invalid token type {}, expects {}", types::Quote(type),
                            types::Quote(fmt::format("{}", fmt::join(validTypes, ",")))));
  }

  // The record is looked up by the collection id and record id that the token itself claims.
  auto record = FindRecordById(collectionId, id);
  if (!record) return Fail(record.error());
  const auto& c = (*record)->Collection();
  if (!c || !c->IsAuth()) return Fail("the token is not associated to an auth collection record");

  const TokenConfig* cfg = TokenConfigFor(*c, type);
  if (!cfg) return Fail("unknown token type " + type);

  // The claims are in hand already: verify without decoding them again.
  if (auto r = security::VerifyJWT(token, (*record)->TokenKey() + cfg->secret); !r) return Fail(r.error());
  return *record;
}

}  // namespace tw::core
