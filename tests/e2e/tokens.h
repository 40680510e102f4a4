// Credentials for e2e tests: auth tokens minted from a data folder's own
// SQLite file (the record's tokenKey, the collection's auth-token secret and
// duration) and signed as HS256 JWTs here, and superusers created through
// the real `superuser` command.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "e2e/run.h"

namespace kf::e2e {

inline std::string Base64Url(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  auto byte = [&](size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(in[k])); };
  for (; i + 3 <= in.size(); i += 3) {
    unsigned v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (size_t rest = in.size() - i; rest > 0) {
    unsigned v = byte(i) << 16 | (rest == 2 ? byte(i + 1) << 8 : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (rest == 2) out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

// Rows of the first column of `sql` with `args` bound in order ("" for NULL).
inline std::vector<std::string> QueryColumn(const std::filesystem::path& file, const std::string& sql,
                                            const std::vector<std::string>& args = {}) {
  std::vector<std::string> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
      for (size_t i = 0; i < args.size(); ++i) {
        sqlite3_bind_text(st, int(i + 1), args[i].data(), int(args[i].size()), SQLITE_TRANSIENT);
      }
      while (sqlite3_step(st) == SQLITE_ROW) {
        auto* t = sqlite3_column_text(st, 0);
        out.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
      }
    }
    sqlite3_finalize(st);
  }
  sqlite3_close(db);
  return out;
}

struct TokenOptions {
  bool refreshable = true;
  // Seconds from now to expiry; unset means the collection's duration.
  std::optional<long long> expiresIn;
  // Signs with this key instead of tokenKey + secret (a forged token).
  std::optional<std::string> key;
  std::string type = "auth";
};

// An auth token for record `recordId` of the auth collection `collection`
// (name or id) stored in `dataDir`/data.db; "" when either is missing.
inline std::string MintAuthToken(const std::filesystem::path& dataDir, const std::string& collection,
                                 const std::string& recordId, const TokenOptions& opts = {}) {
  auto db = dataDir / "data.db";
  auto col = QueryColumn(db,
                         "SELECT id || char(10) || name || char(10) || "
                         "ifnull(json_extract(options, '$.authToken.secret'), '') || char(10) || "
                         "ifnull(json_extract(options, '$.authToken.duration'), 0) "
                         "FROM _collections WHERE id = ?1 OR name = ?1",
                         {collection});
  if (col.size() != 1) return "";
  std::vector<std::string> parts;
  for (size_t start = 0;;) {
    size_t nl = col[0].find('\n', start);
    parts.push_back(col[0].substr(start, nl == std::string::npos ? std::string::npos : nl - start));
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  if (parts.size() != 4) return "";
  const std::string& collectionId = parts[0];
  std::string quotedTable = "\"";
  for (char c : parts[1]) quotedTable += c == '"' ? std::string("\"\"") : std::string(1, c);
  quotedTable += "\"";
  auto tokenKey = QueryColumn(db, "SELECT tokenKey FROM " + quotedTable + " WHERE id = ?1", {recordId});
  if (tokenKey.size() != 1) return "";

  long long duration = opts.expiresIn ? *opts.expiresIn : std::stoll(parts[3]);
  long long now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Ids, names and types here are plain identifiers: nothing to escape.
  std::string claims = "{\"exp\":" + std::to_string(now + duration) + ",\"type\":\"" + opts.type + "\",\"id\":\"" +
                       recordId + "\",\"collectionId\":\"" + collectionId +
                       "\",\"refreshable\":" + (opts.refreshable ? "true" : "false") + "}";
  std::string signingInput = Base64Url("{\"alg\":\"HS256\",\"typ\":\"JWT\"}") + "." + Base64Url(claims);

  std::string key = opts.key ? *opts.key : tokenKey[0] + parts[2];
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  HMAC(EVP_sha256(), key.data(), int(key.size()), reinterpret_cast<const unsigned char*>(signingInput.data()),
       signingInput.size(), mac, &macLen);
  return signingInput + "." + Base64Url(std::string_view(reinterpret_cast<const char*>(mac), macLen));
}

// Creates a superuser with the `superuser create` command of the binary; the
// new record's id, or "" when the command failed.
inline std::string CreateSuperuser(const std::filesystem::path& dataDir, const std::string& email,
                                   const std::string& password = "1234567890") {
  TempFolder cwd;
  auto r = RunKelpford({"--dir", dataDir.string(), "superuser", "create", email, password}, cwd.path);
  if (r.status != 0) return "";
  auto id = QueryColumn(dataDir / "data.db", "SELECT id FROM _superusers WHERE email = ?1", {email});
  return id.size() == 1 ? id[0] : "";
}

// A superuser and a valid auth token for it, in one step.
inline std::string SuperuserToken(const std::filesystem::path& dataDir, const std::string& email = "su@example.com") {
  auto id = CreateSuperuser(dataDir, email);
  return id.empty() ? "" : MintAuthToken(dataDir, "_superusers", id);
}

}  // namespace kf::e2e
