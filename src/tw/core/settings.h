// Settings: the one application-wide settings document (mail, backups, S3
// storage, app metadata, rate limits, trusted proxy headers, the batch API,
// request logs, superuser IPs). Stored as the `_params` row "settings",
// optionally encrypted with AES-256-GCM; the app owns one live instance that
// reloads in place after every save.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "tw/core/model.h"

namespace tw::core {

inline constexpr const char* kParamsTable = "_params";
inline constexpr const char* kSettingsParamKey = "settings";

struct SMTPConfig {
  bool enabled = false;
  int64_t port = 587;
  std::string host = "smtp.example.com";
  std::string username;
  std::string password;  // secret: never in the read-back form
  std::string authMethod;  // "LOGIN", or "PLAIN"/empty for PLAIN
  bool tls = false;
  std::string localName;
  bool operator==(const SMTPConfig&) const = default;
};

struct S3Config {
  bool enabled = false;
  std::string bucket;
  std::string region;
  std::string endpoint;
  std::string accessKey;
  std::string secret;  // secret: never in the read-back form
  bool forcePathStyle = false;
  bool operator==(const S3Config&) const = default;
};

struct BackupsConfig {
  std::string cron;  // empty: no automatic backups
  int64_t cronMaxKeep = 3;
  S3Config s3;
  bool operator==(const BackupsConfig&) const = default;
};

struct MetaConfig {
  std::string accentColor = "#1055c9";
  std::string appName = "Vuro";
  std::string appURL = "http://localhost:8090";
  std::string senderName = "Support";
  std::string senderAddress = "support@example.com";
  bool hideControls = false;
  bool operator==(const MetaConfig&) const = default;
};

struct RateLimitRule {
  std::string label;
  std::string audience;  // "", "@guest" or "@auth"
  int64_t duration = 0;  // seconds
  int64_t maxRequests = 0;

  std::chrono::seconds DurationTime() const { return std::chrono::seconds(duration); }
  // The rule as JSON text (used in log lines).
  std::string String() const;
  bool operator==(const RateLimitRule&) const = default;
};

inline constexpr const char* kRateLimitAudienceGuest = "@guest";
inline constexpr const char* kRateLimitAudienceAuth = "@auth";

struct RateLimitsConfig {
  std::vector<RateLimitRule> rules = {
      {"*:auth", "", 3, 2},
      {"*:create", "", 5, 20},
      {"/api/batch", "", 1, 3},
      {"/api/", "", 10, 300},
  };
  std::vector<std::string> excludedIPs;
  bool enabled = false;

  // The first rule matching the search labels (tried in order) and, when
  // given, one of the audiences. An exact label beats a prefix rule (a
  // label ending in "/") for the same search label; prefix rules are
  // tried per search label after its exact scan.
  std::optional<RateLimitRule> FindRateLimitRule(const std::vector<std::string>& searchLabels,
                                                 const std::vector<std::string>& audiences = {}) const;
  bool operator==(const RateLimitsConfig&) const = default;
};

struct TrustedProxyConfig {
  std::vector<std::string> headers;
  bool useLeftmostIP = false;
  bool operator==(const TrustedProxyConfig&) const = default;
};

struct BatchConfig {
  bool enabled = false;
  int64_t maxRequests = 50;
  int64_t timeout = 3;      // seconds
  int64_t maxBodySize = 0;  // bytes; 0: 128 MiB
  bool operator==(const BatchConfig&) const = default;
};

struct LogsConfig {
  int64_t maxDataSize = 0;  // bytes; 0: 16 KiB
  int64_t maxDays = 5;      // 0: logs are not stored
  int64_t minLevel = 0;
  bool logIP = true;
  bool logAuthId = false;
  bool operator==(const LogsConfig&) const = default;
};

// The document's values, with their defaults. Plain data: copying it is a
// deep copy.
struct SettingsData {
  std::vector<std::string> superuserIPs;
  SMTPConfig smtp;
  BackupsConfig backups;
  S3Config s3;
  MetaConfig meta;
  RateLimitsConfig rateLimits;
  TrustedProxyConfig trustedProxy;
  BatchConfig batch;
  LogsConfig logs;
  bool operator==(const SettingsData&) const = default;
};

// Whether serialising writes the secrets (SMTP password, both S3 secrets).
// Empty secrets are always left out.
enum class SecretsMode { Mask, Include };

// The document as JSON, keys in their fixed order.
boost::json::object SettingsToJSON(const SettingsData& d, SecretsMode mode);
// Reads the keys present in `o` over `d`; absent and null keys keep their
// values (a null list becomes empty), a value of the wrong kind fails and
// leaves `d` as it was. Unknown keys are ignored.
Result<> SettingsFromJSON(const boost::json::object& o, SettingsData& d);
// The validation of a save: nil, or a validation error (validation::Errors
// nested by group and key).
Result<> ValidateSettings(const SettingsData& d);

class Settings : public SettingsData, public Model, public PostValidator {
 public:
  Settings() = default;
  // Copies the values and the "new" flag (not the lock).
  Settings(const Settings& other);
  Settings& operator=(const Settings&) = delete;

  // ---- model
  std::string TableName() const override { return kParamsTable; }
  std::string PK() const override { return kSettingsParamKey; }
  // Empty while the document is new, so the pipeline inserts the row once
  // and updates it afterwards.
  std::string LastSavedPK() const override;
  void MarkAsNew() override { new_.store(true); }
  void MarkAsNotNew() override { new_.store(false); }
  void PostScan() { MarkAsNotNew(); }
  // id, created (only while new), updated and value: the JSON with secrets,
  // encrypted when the app's encryption variable holds a key.
  Result<db::ColumnMap> DBExport(App& app) override;
  Result<> PostValidate(const Context& ctx, App& app) override;

  // ---- copies
  // A consistent copy of the values (for readers on other threads).
  SettingsData Snapshot() const;
  // A deep copy with the same "new" flag.
  std::shared_ptr<Settings> Clone() const;
  // Reads `other` (secrets included) over this document; secrets that
  // `other` leaves empty keep this document's values.
  Result<> Merge(const Settings& other);
  // Binds a JSON document (a request body) over this one: only the keys
  // present change.
  Result<> MergeJSON(const boost::json::object& o);
  Result<> MergeJSON(std::string_view json);
  // Replaces the values with `d` (the live document's reload).
  void Assign(const SettingsData& d);

  // ---- read-back form: secrets left out
  boost::json::object ToJSON() const;
  std::string String() const;
  // The full form with secrets, for storage and copies only.
  boost::json::object ExportWithSecrets() const;

 private:
  mutable std::shared_mutex mu_;
  std::atomic<bool> new_{true};
};

using SettingsPtr = std::shared_ptr<Settings>;


// Loads a stored `value` into `settings`: as plain JSON, or else decrypted
// with the key in the environment variable `encryptionEnv` names.
Result<> LoadSettingsValue(Settings& settings, std::string_view value, std::string_view encryptionEnv);

// Binds the settings system handlers: reload after a save of the row,
// refusal to delete it, and rate-limit labels following collection renames.
void RegisterSettingsHooks(App& app);

}  // namespace tw::core
