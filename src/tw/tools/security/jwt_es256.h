// ES256 (ECDSA over P-256 with SHA-256) tokens signed with a PEM private
// key, for the client secrets that some OAuth2 providers want in place of
// a shared secret.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "tw/tools/errors/error.h"

namespace tw::security {

// A token with the header {"alg": "ES256", "typ": "JWT"} plus `extraHeader`
// and the given claims, signed with `pemKey`: an unencrypted PKCS #8 (or
// SEC 1) elliptic-curve private key on the P-256 curve.
Result<std::string> NewES256JWT(const boost::json::object& claims, std::string_view pemKey,
                                const boost::json::object& extraHeader = {});

}  // namespace tw::security
