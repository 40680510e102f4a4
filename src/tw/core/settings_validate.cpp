// The checks a settings document must pass before it is saved. Failures are
// nested validation errors: group -> key (-> list index -> key).
#include <arpa/inet.h>

#include <charconv>
#include <optional>

#include <re2/re2.h>

#include "tw/core/settings.h"
#include "tw/tools/cron/schedule.h"
#include "tw/tools/validation/errors.h"
#include "tw/tools/validation/rules.h"

namespace tw::core {

namespace {

using validation::Check;
using validation::Errors;
using validation::FieldError;

// The largest integer a JSON number keeps exactly.
constexpr int64_t kMaxSafeInteger = 9007199254740991;

// Returns the first check that failed, so the list order decides which message wins. For example,
// a required error listed first hides the format error for the same field.
Check First(std::initializer_list<Check> checks) {
  for (const auto& c : checks) {
    if (c) return c;
  }
  return std::nullopt;
}

// Sets the key only when the check failed, so passing fields leave no entry in the error tree.
void Put(Errors& errs, const std::string& key, Check c) {
  if (c) errs.Set(key, std::move(*c));
}

// Skips empty groups, so a group key appears only when at least one of its fields failed.
void PutGroup(Errors& errs, const std::string& key, Errors group) {
  if (!group.empty()) errs.Set(key, std::move(group));
}

// Minimum and maximum skip the zero value, like every non-required rule.
Check Min(int64_t v, int64_t threshold) {
  // With threshold 0 only negatives fail: Min(-5, 0) reports an error, while Min(0, 0) and Min(7,
  // 0) do not.
  if (v == 0 || v >= threshold) return std::nullopt;
  return validation::ErrMinGreaterEqualThanRequired(threshold);
}

Check Max(int64_t v, int64_t threshold) {
  if (v == 0 || v <= threshold) return std::nullopt;
  return validation::ErrMaxLessEqualThanRequired(threshold);
}

// The required rule applies only while the condition holds, such as the section being enabled;
// otherwise the field may stay empty.
Check RequiredWhen(bool condition, bool isEmpty) {
  return condition ? validation::Required(isEmpty) : std::nullopt;
}

// Counts bytes that are not UTF-8 continuation bytes (10xxxxxx), giving the number of code points:
// "é" is the two bytes C3 A9 and counts as 1.
size_t CountChars(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

bool IsIP(std::string_view s) {
  // The copy gives inet_pton the NUL-terminated string it needs, which a string_view does not
  // promise. Only a bare IPv4 or IPv6 address passes, with no prefix.
  std::string text(s);
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

bool IsCIDR(std::string_view s) {
  auto slash = s.find('/');
  if (slash == std::string_view::npos) return false;
  std::string addr(s.substr(0, slash));
  auto bits = s.substr(slash + 1);
  if (bits.empty() || bits.size() > 3) return false;
  int n = 0;
  auto [p, ec] = std::from_chars(bits.data(), bits.data() + bits.size(), n);
  // Trailing text such as "1x" is rejected here; a leading minus parses but then fails the n >= 0
  // test.
  if (ec != std::errc() || p != bits.data() + bits.size()) return false;
  unsigned char buf[16];
  if (inet_pton(AF_INET, addr.c_str(), buf) == 1) return n >= 0 && n <= 32;
  if (inet_pton(AF_INET6, addr.c_str(), buf) == 1) return n >= 0 && n <= 128;
  return false;
}

// Each non-empty entry an IP address or a CIDR subnet; errors by index.
Errors CheckIPs(const std::vector<std::string>& list) {
  Errors errs;
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& ip = list[i];
    if (ip.empty() || IsIP(ip) || IsCIDR(ip)) continue;
    errs.Set(std::to_string(i), FieldError{"validation_invlaid_ip_or_subnet", "invalid IP or CIDR subnet", {}});
  }
  return errs;
}

// An IP address or a DNS name (labels of letters, digits, "_" and "-", the
// first character not "-"; a trailing dot allowed).
Check IsHost(std::string_view s) {
  // Each label is 1 to 63 characters; the whole name is capped at 253 characters below. The
  // pattern is static, so it is compiled once.
  static const re2::RE2 kDNSName(R"(^[A-Za-z0-9_][A-Za-z0-9_-]{0,62}(\.[A-Za-z0-9_][A-Za-z0-9_-]{0,62})*\.?$)");
  if (s.empty() || IsIP(s)) return std::nullopt;
  if (s.size() <= 253 && re2::RE2::FullMatch(re2::StringPiece(s.data(), s.size()), kDNSName)) return std::nullopt;
  return FieldError{"validation_is_host", "must be a valid IP address or DNS name", {}};
}

Check IsHexColor(std::string_view s) {
  static const re2::RE2 kHex(R"(^#[0-9a-fA-F]{6}$)");
  // Only "#" followed by exactly six hex digits passes, such as "#1A2b3C"; the shorthand "#abc"
  // fails.
  if (s.empty() || re2::RE2::FullMatch(re2::StringPiece(s.data(), s.size()), kHex)) return std::nullopt;
  return FieldError{"validation_is_hex_color", "must be a valid hex color code", {}};
}

Check IsCron(std::string_view expr) {
  if (expr.empty()) return std::nullopt;
  // The schedule parser's own error message becomes the field message.
  if (auto r = cron::NewSchedule(expr); !r) return FieldError{"validation_invalid_cron", r.error().message(), {}};
  return std::nullopt;
}

// ---- groups

Errors CheckSMTP(const SMTPConfig& c) {
  Errors e;
  // While SMTP is enabled, an empty host is reported as required before its format is checked.
  Put(e, "host", First({RequiredWhen(c.enabled, c.host.empty()), IsHost(c.host)}));
  // Min with threshold 0 rejects only negative ports; a zero port is caught by the required rule
  // while enabled.
  Put(e, "port", First({RequiredWhen(c.enabled, c.port == 0), Min(c.port, 0)}));
  Put(e, "authMethod", validation::In(c.authMethod, {"LOGIN", "PLAIN"}));
  Put(e, "localName", IsHost(c.localName));
  return e;
}

Errors CheckS3(const S3Config& c) {
  Errors e;
  // The URL check comes first, so a malformed endpoint reports its format error rather than a
  // required one.
  Put(e, "endpoint", First({validation::IsURL(c.endpoint), RequiredWhen(c.enabled, c.endpoint.empty())}));
  Put(e, "bucket", RequiredWhen(c.enabled, c.bucket.empty()));
  Put(e, "region", RequiredWhen(c.enabled, c.region.empty()));
  Put(e, "accessKey", RequiredWhen(c.enabled, c.accessKey.empty()));
  Put(e, "secret", RequiredWhen(c.enabled, c.secret.empty()));
  return e;
}

Errors CheckBackups(const BackupsConfig& c) {
  Errors e;
  Put(e, "cron", IsCron(c.cron));
  // A keep count becomes required once a cron schedule is set, and Min 1 rejects negative counts.
  Put(e, "cronMaxKeep", First({RequiredWhen(!c.cron.empty(), c.cronMaxKeep == 0), Min(c.cronMaxKeep, 1)}));
  PutGroup(e, "s3", CheckS3(c.s3));
  return e;
}

Errors CheckMeta(const MetaConfig& c) {
  Errors e;
  Put(e, "appName", First({validation::Required(c.appName.empty()), validation::Length(CountChars(c.appName), 1, 255)}));
  Put(e, "appURL", First({validation::Required(c.appURL.empty()), validation::IsURL(c.appURL)}));
  Put(e, "senderName",
      First({validation::Required(c.senderName.empty()), validation::Length(CountChars(c.senderName), 1, 255)}));
  Put(e, "senderAddress", First({validation::IsEmail(c.senderAddress), validation::Required(c.senderAddress.empty())}));
  // The length check runs first, so "#abc" gets a length error and "#zzzzzz" goes on to the hex
  // check.
  Put(e, "accentColor", First({validation::Length(CountChars(c.accentColor), 7, 7), IsHexColor(c.accentColor)}));
  return e;
}

Errors CheckLogs(const LogsConfig& c) {
  Errors e;
  // Zero passes both limits; negative values and values above kMaxSafeInteger fail.
  Put(e, "maxDataSize", First({Min(c.maxDataSize, 0), Max(c.maxDataSize, kMaxSafeInteger)}));
  Put(e, "maxDays", First({Min(c.maxDays, 0), Max(c.maxDays, kMaxSafeInteger)}));
  // minLevel has only an upper bound, so negative levels pass.
  Put(e, "minLevel", Max(c.minLevel, kMaxSafeInteger));
  return e;
}

Errors CheckBatch(const BatchConfig& c) {
  Errors e;
  Put(e, "maxRequests", First({RequiredWhen(c.enabled, c.maxRequests == 0), Min(c.maxRequests, 0)}));
  Put(e, "timeout", First({RequiredWhen(c.enabled, c.timeout == 0), Min(c.timeout, 0)}));
  Put(e, "maxBodySize", Min(c.maxBodySize, 0));
  return e;
}

Errors CheckRule(const RateLimitRule& r) {
  // A label takes one of five forms: a word, a space and a path ("GET /api/x"); a path ("/api/x");
  // two words joined by a colon; "*:" followed by a word; or a single word.
  static const re2::RE2 kLabel(R"(^(\w+ /[\w/-]*|/[\w/-]*|\w+:\w+|\*:\w+|\w+)$)");
  Errors e;
  Put(e, "label", First({validation::Required(r.label.empty()), validation::Match(r.label, kLabel)}));
  // Each rule always needs positive limits, whereas the group-level fields are required only while
  // their group is enabled.
  Put(e, "maxRequests", First({validation::Required(r.maxRequests == 0), Min(r.maxRequests, 1)}));
  Put(e, "duration", First({validation::Required(r.duration == 0), Min(r.duration, 1)}));
  Put(e, "audience", validation::In(r.audience, {kRateLimitAudienceGuest, kRateLimitAudienceAuth}));
  return e;
}

// A rule conflicts with an earlier one when either "label@@audience" key
// is a prefix of the other: duplicates, and a label for everyone next to
// the same label for one audience.
Errors CheckRuleConflicts(const std::vector<RateLimitRule>& rules) {
  Errors errs;
  std::vector<std::string> keys;
  for (size_t i = 0; i < rules.size(); ++i) {
    // "/api" with an empty audience gives "/api@@", which is a prefix of "/api@@" plus any
    // audience, so those two rules conflict. "/api" and "/api/x" do not conflict, because "@@"
    // follows the label.
    std::string key = rules[i].label + "@@" + rules[i].audience;
    for (const auto& earlier : keys) {
      if (earlier.starts_with(key) || key.starts_with(earlier)) {
        // Only the later rule is flagged, under its own index and its label key. The break keeps
        // one error per rule even when it clashes with several earlier rules.
        errs.Set(std::to_string(i),
                 Errors{{"label", FieldError{"validation_conflicting_rate_limit_rule",
                                             "Rate limit rule configuration with label {{.label}} already exists or "
                                             "conflicts with another rule.",
                                             {{"label", rules[i].label}}}}});
        break;
      }
    }
    // Every key is kept, including conflicting ones, so a third duplicate is still compared
    // against both earlier rules.
    keys.push_back(std::move(key));
  }
  return errs;
}

Errors CheckRateLimits(const RateLimitsConfig& c) {
  Errors e;
  // excludedIPs is checked first, so its errors stay in the result even when the rule checks below
  // return early.
  PutGroup(e, "excludedIPs", CheckIPs(c.excludedIPs));
  if (c.enabled && c.rules.empty()) {
    e.Set("rules", validation::ErrRequired());
    return e;
  }
  // Any conflict returns at once, so per-rule field errors show up only once no conflicts remain.
  if (auto conflicts = CheckRuleConflicts(c.rules); !conflicts.empty()) {
    e.Set("rules", std::move(conflicts));
    return e;
  }
  Errors rules;
  // Each rule's errors nest under its index, for example rules -> "1" -> "duration".
  for (size_t i = 0; i < c.rules.size(); ++i) PutGroup(rules, std::to_string(i), CheckRule(c.rules[i]));
  PutGroup(e, "rules", std::move(rules));
  return e;
}

}  // namespace

// Runs every group check, so a single save reports the failures of all groups at once. The
// top-level s3 group and backups -> s3 are checked separately.
Result<> ValidateSettings(const SettingsData& d) {
  Errors errs;
  PutGroup(errs, "superuserIPs", CheckIPs(d.superuserIPs));
  PutGroup(errs, "smtp", CheckSMTP(d.smtp));
  PutGroup(errs, "backups", CheckBackups(d.backups));
  PutGroup(errs, "s3", CheckS3(d.s3));
  PutGroup(errs, "meta", CheckMeta(d.meta));
  PutGroup(errs, "rateLimits", CheckRateLimits(d.rateLimits));
  PutGroup(errs, "batch", CheckBatch(d.batch));
  PutGroup(errs, "logs", CheckLogs(d.logs));
  if (errs.empty()) return Ok();
  return Fail(validation::ToError(std::move(errs)));
}

}  // namespace tw::core
