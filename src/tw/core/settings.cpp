/*
 * Converts the settings document to and from JSON and builds the Settings model on that. Output
 * goes through SettingsToJSON, which drops secrets unless asked to include them. Input goes
 * through Reader, which reads only the keys present into a copy and commits that copy only if
 * every key has the right kind. Settings guards its values with a shared mutex: Snapshot, ToJSON
 * and ExportWithSecrets take shared locks, while Assign and MergeJSON take an exclusive one.
 * DBExport writes the full JSON, encrypted when the app's encryption variable holds a key, and
 * LoadSettingsValue reverses that by trying plain JSON before decryption.
 */
#include "tw/core/settings.h"

#include <cmath>
#include <cstdlib>
#include <mutex>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "tw/core/app.h"
#include "tw/tools/json/json.h"
#include "tw/tools/security/encrypt.h"
#include "tw/tools/types/datetime.h"
#include "tw/tools/types/quote.h"

namespace tw::core {

namespace bj = boost::json;

// ---------------------------------------------------------------- JSON out

namespace {

bj::array StringArray(const std::vector<std::string>& list) {
  bj::array a;
  for (const auto& s : list) a.emplace_back(s);
  return a;
}

// Secrets are written only when asked for and only when set.
void PutSecret(bj::object& o, std::string_view key, const std::string& value, SecretsMode mode) {
  if (mode == SecretsMode::Include && !value.empty()) o[key] = value;
}

// The password is written only in Include mode and only when non-empty, so the masked form has no
// "password" key at all rather than an empty one.
bj::object SMTPToJSON(const SMTPConfig& c, SecretsMode mode) {
  bj::object o;
  o["enabled"] = c.enabled;
  o["port"] = c.port;
  o["host"] = c.host;
  o["username"] = c.username;
  PutSecret(o, "password", c.password, mode);
  o["authMethod"] = c.authMethod;
  o["tls"] = c.tls;
  o["localName"] = c.localName;
  return o;
}

bj::object S3ToJSON(const S3Config& c, SecretsMode mode) {
  bj::object o;
  o["enabled"] = c.enabled;
  o["bucket"] = c.bucket;
  o["region"] = c.region;
  o["endpoint"] = c.endpoint;
  o["accessKey"] = c.accessKey;
  PutSecret(o, "secret", c.secret, mode);
  o["forcePathStyle"] = c.forcePathStyle;
  return o;
}

bj::object RuleToJSON(const RateLimitRule& r) {
  return bj::object{
      {"label", r.label}, {"audience", r.audience}, {"duration", r.duration}, {"maxRequests", r.maxRequests}};
}

}  // namespace

// Keys go in group by group in a fixed order, so the serialised text is stable between calls; only
// the secrets depend on mode.
bj::object SettingsToJSON(const SettingsData& d, SecretsMode mode) {
  bj::object o;
  o["superuserIPs"] = StringArray(d.superuserIPs);
  o["smtp"] = SMTPToJSON(d.smtp, mode);
  o["backups"] = bj::object{
      {"cron", d.backups.cron}, {"cronMaxKeep", d.backups.cronMaxKeep}, {"s3", S3ToJSON(d.backups.s3, mode)}};
  o["s3"] = S3ToJSON(d.s3, mode);
  o["meta"] = bj::object{
      {"accentColor", d.meta.accentColor}, {"appName", d.meta.appName},
      {"appURL", d.meta.appURL},           {"senderName", d.meta.senderName},
      {"senderAddress", d.meta.senderAddress}, {"hideControls", d.meta.hideControls},
  };
  bj::array rules;
  for (const auto& r : d.rateLimits.rules) rules.emplace_back(RuleToJSON(r));
  o["rateLimits"] = bj::object{{"rules", std::move(rules)},
                               {"excludedIPs", StringArray(d.rateLimits.excludedIPs)},
                               {"enabled", d.rateLimits.enabled}};
  o["trustedProxy"] = bj::object{{"headers", StringArray(d.trustedProxy.headers)},
                                 {"useLeftmostIP", d.trustedProxy.useLeftmostIP}};
  o["batch"] = bj::object{{"enabled", d.batch.enabled},
                          {"maxRequests", d.batch.maxRequests},
                          {"timeout", d.batch.timeout},
                          {"maxBodySize", d.batch.maxBodySize}};
  o["logs"] = bj::object{{"maxDataSize", d.logs.maxDataSize},
                         {"maxDays", d.logs.maxDays},
                         {"minLevel", d.logs.minLevel},
                         {"logIP", d.logs.logIP},
                         {"logAuthId", d.logs.logAuthId}};
  return o;
}

std::string RateLimitRule::String() const { return json::Serialize(RuleToJSON(*this)); }

// ---------------------------------------------------------------- JSON in

namespace {

// Reads the members of one JSON object; errors name the full key path and
// the expected kind, never the value (it may be a secret).
class Reader {
 public:
  // The reader keeps a reference to `o`, so the object must outlive it; path_ is the dotted prefix
  // for error messages and is empty at the top level.
  Reader(const bj::object& o, std::string path) : o_(o), path_(std::move(path)) {}

  Result<> Bool(std::string_view key, bool& out) const {
    auto* v = Find(key);
    if (!v) return Ok();
    // A string such as "true" fails here; absent or null leaves out untouched.
    if (!v->is_bool()) return Invalid(key, "a boolean");
    out = v->get_bool();
    return Ok();
  }

  // Accepts any JSON number that is an exact integer in the int64 range: 3.0 gives 3, while 3.5,
  // 1e19 or an unsigned value above INT64_MAX fail.
  Result<> Int(std::string_view key, int64_t& out) const {
    auto* v = Find(key);
    if (!v) return Ok();
    if (v->is_int64()) {
      out = v->get_int64();
      return Ok();
    }
    if (v->is_uint64() && v->get_uint64() <= uint64_t(INT64_MAX)) {
      out = int64_t(v->get_uint64());
      return Ok();
    }
    if (v->is_double()) {
      double d = v->get_double();
      // The bounds are -2^63 and 2^63, both exact as doubles; the upper one is exclusive because
      // 2^63 itself does not fit in int64_t.
      if (std::isfinite(d) && d == std::trunc(d) && d >= -9223372036854775808.0 && d < 9223372036854775808.0) {
        out = int64_t(d);
        return Ok();
      }
    }
    return Invalid(key, "an integer");
  }

  Result<> String(std::string_view key, std::string& out) const {
    auto* v = Find(key);
    if (!v) return Ok();
    if (!v->is_string()) return Invalid(key, "a string");
    out = std::string(v->get_string());
    return Ok();
  }

  // null empties the list; otherwise the list is replaced.
  Result<> Strings(std::string_view key, std::vector<std::string>& out) const {
    // Looks the key up directly instead of through Find, because Find treats null as absent while
    // here null must clear the list.
    auto it = o_.find(key);
    if (it == o_.end()) return Ok();
    if (it->value().is_null()) {
      out.clear();
      return Ok();
    }
    if (!it->value().is_array()) return Invalid(key, "a list of strings");
    // Items are gathered in a local list, so a non-string item partway through leaves out
    // unchanged.
    std::vector<std::string> list;
    for (const auto& item : it->value().get_array()) {
      if (!item.is_string()) return Invalid(key, "a list of strings");
      list.emplace_back(item.get_string());
    }
    out = std::move(list);
    return Ok();
  }

  // The nested object under `key`, or nothing when absent or null.
  Result<std::optional<Reader>> Object(std::string_view key) const {
    auto* v = Find(key);
    if (!v) return std::optional<Reader>();
    if (!v->is_object()) return Invalid(key, "an object");
    // The nested reader extends this one's path, so "backups" then "s3" reports errors at
    // "backups.s3.secret".
    return std::optional<Reader>(Reader(v->get_object(), Path(key)));
  }

  // The list under `key` (nullptr when absent); null gives an empty list.
  Result<const bj::array*> Array(std::string_view key) const {
    // A static empty array lets null return a pointer like a real list, and the caller then
    // replaces its list with nothing.
    static const bj::array kEmpty;
    auto it = o_.find(key);
    if (it == o_.end()) return nullptr;
    if (it->value().is_null()) return &kEmpty;
    if (!it->value().is_array()) return Invalid(key, "a list");
    return &it->value().get_array();
  }

  std::string Path(std::string_view key) const { return path_.empty() ? std::string(key) : path_ + "." + std::string(key); }

  std::unexpected<Error> Invalid(std::string_view key, std::string_view kind) const {
    return Fail(fmt::format("invalid settings value at {}: expected {}", Path(key), kind));
  }

 private:
  // Null and missing keys both come back as nullptr; this is how the scalar readers keep the
  // current value for null.
  const bj::value* Find(std::string_view key) const {
    auto it = o_.find(key);
    if (it == o_.end() || it->value().is_null()) return nullptr;
    return &it->value();
  }

  const bj::object& o_;
  std::string path_;
};

// Returns the error of a failed Result expression from the enclosing function; it is undefined
// again after ReadAll so it stays local.
#define TW_TRY(expr)                 \
  if (auto r_ = (expr); !r_) {       \
    return Fail(r_.error());         \
  }

Result<> ReadSMTP(const Reader& r, SMTPConfig& c) {
  TW_TRY(r.Bool("enabled", c.enabled));
  TW_TRY(r.Int("port", c.port));
  TW_TRY(r.String("host", c.host));
  TW_TRY(r.String("username", c.username));
  TW_TRY(r.String("password", c.password));
  TW_TRY(r.String("authMethod", c.authMethod));
  TW_TRY(r.Bool("tls", c.tls));
  TW_TRY(r.String("localName", c.localName));
  return Ok();
}

Result<> ReadS3(const Reader& r, S3Config& c) {
  TW_TRY(r.Bool("enabled", c.enabled));
  TW_TRY(r.String("bucket", c.bucket));
  TW_TRY(r.String("region", c.region));
  TW_TRY(r.String("endpoint", c.endpoint));
  TW_TRY(r.String("accessKey", c.accessKey));
  TW_TRY(r.String("secret", c.secret));
  TW_TRY(r.Bool("forcePathStyle", c.forcePathStyle));
  return Ok();
}

// Absent rules keep the list, but null or any array replaces it whole, so [] clears every rule.
// Each item is read into a fresh RateLimitRule, so fields an item omits take the struct defaults
// (empty label, zero duration), not the old rule's values.
Result<> ReadRules(const Reader& r, std::vector<RateLimitRule>& out) {
  auto arr = r.Array("rules");
  if (!arr) return Fail(arr.error());
  if (!*arr) return Ok();
  std::vector<RateLimitRule> rules;
  for (size_t i = 0; i < (*arr)->size(); ++i) {
    const auto& item = (**arr)[i];
    // Item paths carry the index, giving errors such as "rateLimits.rules.2.duration".
    std::string path = r.Path("rules") + "." + std::to_string(i);
    if (!item.is_object()) return Fail(fmt::format("invalid settings value at {}: expected an object", path));
    Reader rr(item.get_object(), path);
    RateLimitRule rule;
    TW_TRY(rr.String("label", rule.label));
    TW_TRY(rr.String("audience", rule.audience));
    TW_TRY(rr.Int("duration", rule.duration));
    TW_TRY(rr.Int("maxRequests", rule.maxRequests));
    rules.push_back(std::move(rule));
  }
  out = std::move(rules);
  return Ok();
}

// Runs `fn` on the nested object under `key` when it is there.
template <class F>
Result<> WithObject(const Reader& r, std::string_view key, F&& fn) {
  // An absent or null object skips fn, so its group keeps its values; a value that is not an
  // object fails.
  auto sub = r.Object(key);
  if (!sub) return Fail(sub.error());
  if (!*sub) return Ok();
  return fn(**sub);
}

// Groups are read in a fixed order and the first failure stops the read; partial writes land only
// in the caller's copy.
Result<> ReadAll(const Reader& r, SettingsData& d) {
  TW_TRY(r.Strings("superuserIPs", d.superuserIPs));
  TW_TRY(WithObject(r, "smtp", [&](const Reader& s) { return ReadSMTP(s, d.smtp); }));
  TW_TRY(WithObject(r, "backups", [&](const Reader& s) -> Result<> {
    TW_TRY(s.String("cron", d.backups.cron));
    TW_TRY(s.Int("cronMaxKeep", d.backups.cronMaxKeep));
    return WithObject(s, "s3", [&](const Reader& s3) { return ReadS3(s3, d.backups.s3); });
  }));
  TW_TRY(WithObject(r, "s3", [&](const Reader& s) { return ReadS3(s, d.s3); }));
  TW_TRY(WithObject(r, "meta", [&](const Reader& s) -> Result<> {
    TW_TRY(s.String("accentColor", d.meta.accentColor));
    TW_TRY(s.String("appName", d.meta.appName));
    TW_TRY(s.String("appURL", d.meta.appURL));
    TW_TRY(s.String("senderName", d.meta.senderName));
    TW_TRY(s.String("senderAddress", d.meta.senderAddress));
    TW_TRY(s.Bool("hideControls", d.meta.hideControls));
    return Ok();
  }));
  TW_TRY(WithObject(r, "rateLimits", [&](const Reader& s) -> Result<> {
    TW_TRY(ReadRules(s, d.rateLimits.rules));
    TW_TRY(s.Strings("excludedIPs", d.rateLimits.excludedIPs));
    TW_TRY(s.Bool("enabled", d.rateLimits.enabled));
    return Ok();
  }));
  TW_TRY(WithObject(r, "trustedProxy", [&](const Reader& s) -> Result<> {
    TW_TRY(s.Strings("headers", d.trustedProxy.headers));
    TW_TRY(s.Bool("useLeftmostIP", d.trustedProxy.useLeftmostIP));
    return Ok();
  }));
  TW_TRY(WithObject(r, "batch", [&](const Reader& s) -> Result<> {
    TW_TRY(s.Bool("enabled", d.batch.enabled));
    TW_TRY(s.Int("maxRequests", d.batch.maxRequests));
    TW_TRY(s.Int("timeout", d.batch.timeout));
    TW_TRY(s.Int("maxBodySize", d.batch.maxBodySize));
    return Ok();
  }));
  TW_TRY(WithObject(r, "logs", [&](const Reader& s) -> Result<> {
    TW_TRY(s.Int("maxDataSize", d.logs.maxDataSize));
    TW_TRY(s.Int("maxDays", d.logs.maxDays));
    TW_TRY(s.Int("minLevel", d.logs.minLevel));
    TW_TRY(s.Bool("logIP", d.logs.logIP));
    TW_TRY(s.Bool("logAuthId", d.logs.logAuthId));
    return Ok();
  }));
  return Ok();
}

#undef TW_TRY

// Top-level JSON other than an object, such as "[]" or "5", fails here.
Result<bj::object> ParseObject(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return Fail(Errorf("invalid settings JSON: {}", v.error()));
  if (!v->is_object()) return Fail("invalid settings JSON: expected an object");
  return std::move(v->get_object());
}

}  // namespace

Result<> SettingsFromJSON(const bj::object& o, SettingsData& d) {
  // Reading into a copy makes the merge all-or-nothing: if smtp reads fine but logs.maxDays is the
  // string "5", d keeps every old value.
  SettingsData next = d;
  if (auto r = ReadAll(Reader(o, ""), next); !r) return r;
  d = std::move(next);
  return Ok();
}

// ---------------------------------------------------------------- rate limits

std::optional<RateLimitRule> RateLimitsConfig::FindRateLimitRule(const std::vector<std::string>& searchLabels,
                                                                 const std::vector<std::string>& audiences) const {
  // An empty audiences list matches rules of any audience.
  auto audienceOk = [&](const RateLimitRule& r) {
    if (audiences.empty()) return true;
    for (const auto& a : audiences) {
      if (a == r.audience) return true;
    }
    return false;
  };

  // Prefix rules are collected only during the first label's scan and then reused for every later
  // label.
  std::vector<const RateLimitRule*> prefixRules;
  for (size_t i = 0; i < searchLabels.size(); ++i) {
    const auto& label = searchLabels[i];
    for (const auto& rule : rules) {
      if (rule.label == label && audienceOk(rule)) return rule;
      if (i == 0 && rule.label.ends_with('/')) prefixRules.push_back(&rule);
    }
    // The added slash lets a label match a prefix rule spelled with its slash: "/api" becomes
    // "/api/" and matches the rule "/api/", and so does "/api/collections".
    const std::string withSlash = label + "/";
    for (const auto* rule : prefixRules) {
      // Prefix rules are tried in rule order, so an earlier shorter prefix wins over a later
      // longer one.
      if (withSlash.starts_with(rule->label) && audienceOk(*rule)) return *rule;
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------- Settings

Settings::Settings(const Settings& other) : SettingsData(other.Snapshot()), Model() {
  // The flag is copied from the atomic on its own; the mutex is not copied, so the copy starts
  // with a fresh lock.
  new_.store(other.new_.load());
}

std::string Settings::LastSavedPK() const { return new_.load() ? std::string() : std::string(kSettingsParamKey); }

SettingsData Settings::Snapshot() const {
  std::shared_lock lk(mu_);
  // The shared lock keeps a concurrent MergeJSON or Assign from being seen half applied; the cast
  // slices off the model parts, so only the values are copied.
  return static_cast<const SettingsData&>(*this);
}

std::shared_ptr<Settings> Settings::Clone() const { return std::make_shared<Settings>(*this); }

void Settings::Assign(const SettingsData& d) {
  std::unique_lock lk(mu_);
  static_cast<SettingsData&>(*this) = d;
}

Result<> Settings::Merge(const Settings& other) {
  // The other document's shared lock is taken and released inside ExportWithSecrets before
  // MergeJSON takes this one's exclusive lock, so the two are never held together.
  if (&other == this) return Ok();
  // Empty secrets are left out of the export, so they never overwrite this document's secrets:
  // another document with an empty SMTP password keeps this one's password.
  auto doc = other.ExportWithSecrets();
  return MergeJSON(doc);
}

Result<> Settings::MergeJSON(const bj::object& o) {
  // The exclusive lock is held for the whole read, so readers see either all the old values or all
  // the new ones.
  std::unique_lock lk(mu_);
  return SettingsFromJSON(o, *this);
}

Result<> Settings::MergeJSON(std::string_view text) {
  // Parsing happens before any lock is taken, and a parse failure changes nothing.
  auto o = ParseObject(text);
  if (!o) return Fail(o.error());
  return MergeJSON(*o);
}

bj::object Settings::ToJSON() const {
  std::shared_lock lk(mu_);
  return SettingsToJSON(*this, SecretsMode::Mask);
}

bj::object Settings::ExportWithSecrets() const {
  std::shared_lock lk(mu_);
  return SettingsToJSON(*this, SecretsMode::Include);
}

// Built from ToJSON, so this text never contains secrets.
std::string Settings::String() const { return json::Serialize(ToJSON()); }

Result<db::ColumnMap> Settings::DBExport(App& app) {
  auto now = types::DateTime::Now().String();
  db::ColumnMap m;
  m.Set("id", kSettingsParamKey);
  // created is written only for a new document, so an update leaves the stored creation time
  // alone.
  if (IsNew()) m.Set("created", now);
  m.Set("updated", now);

  std::string doc = json::Serialize(ExportWithSecrets());
  const std::string& envName = app.EncryptionEnv();
  // An empty variable name, or a variable that is unset or empty, stores the JSON as plain text.
  const char* key = envName.empty() ? nullptr : std::getenv(envName.c_str());
  if (key && *key) {
    auto sealed = security::Encrypt(doc, key);
    if (!sealed) return Fail(Errorf("failed to encrypt the settings: {}", sealed.error()));
    m.Set("value", std::move(*sealed));
  } else {
    m.Set("value", std::move(doc));
  }
  return m;
}

// Validates a locked snapshot rather than the live fields, so a concurrent writer cannot change
// values mid-check.
Result<> Settings::PostValidate(const Context&, App&) { return ValidateSettings(Snapshot()); }

// ---------------------------------------------------------------- storage

Result<> LoadSettingsValue(Settings& settings, std::string_view value, std::string_view encryptionEnv) {
  // Plain JSON is tried first; any failure, including text that is not JSON at all, falls through
  // to decryption.
  if (auto plain = settings.MergeJSON(value); plain) {
    settings.MarkAsNotNew();
    return Ok();
  }

  std::string envName(encryptionEnv);
  const char* key = envName.empty() ? nullptr : std::getenv(envName.c_str());
  // Without a key the stored value cannot be read, and the error names the variable.
  if (!key || !*key) {
    return Fail(fmt::format("invalid settings db data or missing encryption key {}", types::Quote(envName)));
  }
  auto decrypted = security::Decrypt(value, key);
  if (!decrypted) return Fail(decrypted.error());
  if (auto r = settings.MergeJSON(*decrypted); !r) return r;
  // The document is marked not new only after a successful merge, so a later save updates the
  // existing row.
  settings.MarkAsNotNew();
  return Ok();
}

}  // namespace tw::core
