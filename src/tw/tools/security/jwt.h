// JSON Web Tokens signed with HMAC-SHA256 ("HS256"), the only algorithm
// issued or accepted. Claims are a JSON object; "exp", "nbf" and "iat"
// are NumericDates (Unix seconds). Failures wrap one of the sentinel
// errors below, so callers can tell them apart with Error::Is.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "tw/tools/errors/error.h"

namespace tw::security {

using JWTClaims = boost::json::object;

const Error& ErrTokenMalformed();          // "token is malformed"
const Error& ErrTokenUnverifiable();       // "token is unverifiable"
const Error& ErrTokenSignatureInvalid();   // "token signature is invalid"
const Error& ErrTokenExpired();            // "token is expired"
const Error& ErrTokenNotValidYet();        // "token is not valid yet"
const Error& ErrTokenUsedBeforeIssued();   // "token used before issued"
const Error& ErrTokenNotAClaimMap();       // "unable to parse token"

// An HS256 token whose claims are "exp" (now plus `duration`) overlaid by
// `claims`. An empty key fails with "missing or invalid signing key".
Result<std::string> NewJWT(const JWTClaims& claims, std::string_view signingKey, std::chrono::seconds duration);

// Checks the signature under `verificationKey` (HS256 only; "none" and
// every other algorithm are refused before any work), then "exp" and
// "nbf" when present. Returns the claims.
Result<JWTClaims> ParseJWT(std::string_view token, std::string_view verificationKey);

// The same checks as ParseJWT without building the claims: for callers
// that already hold them (the auth check). Allocates nothing per token.
Result<> VerifyJWT(std::string_view token, std::string_view verificationKey);

// The claims without a signature check. Still refuses malformed tokens,
// expired ones ("exp"), ones not valid yet ("nbf") and ones issued in the
// future ("iat"). Only for reading a token that is verified elsewhere.
Result<JWTClaims> ParseUnverifiedJWT(std::string_view token);

}  // namespace tw::security
