/*
 * Defines the collection record: its type (base, view or auth), access rules, fields, index SQL
 * statements and type-specific options. It converts that record between database rows (FromRow,
 * DBExport), JSON (ToJSON, UnmarshalJSON) and defaults built by the constructors. Each constructor
 * sets id, name and type, then calls initDefaultId, which derives an id from a CRC32, and then
 * initDefaultFields, which adds the system fields and unique indexes. All decoding goes through
 * Reader, which lays JSON keys over values that already exist, so defaults and stored secrets
 * survive when keys are missing. Auth options are stored with their secrets in the options column,
 * while the public JSON places them at the top level without secrets.
 */
#include "tw/core/collection.h"

#include <cctype>

#include <algorithm>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "tw/core/app.h"
#include "tw/core/field_bool.h"
#include "tw/core/field_email.h"
#include "tw/core/field_password.h"
#include "tw/core/field_text.h"
#include "tw/tools/dbutils/index.h"
#include "tw/tools/json/json.h"
#include "tw/tools/security/crc32.h"
#include "tw/tools/security/random.h"

namespace tw::core {

namespace {

namespace bj = boost::json;

// Compares case-insensitively, lowering each byte on its own with tolower. The four-iterator
// std::equal also requires equal lengths, so "idx_A" matches "IDX_a" but not "idx_ab".
bool EqualFold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

// The result is deterministic: "twc_" plus the decimal CRC32 of the type with the name fed in
// after it. The same type and name always give the same id, and updateGeneratedIdIfExists resolves
// a clash with a stored collection.
std::string DefaultCollectionId(std::string_view type, std::string_view name) {
  return "twc_" + std::to_string(security::Crc32Update(security::Crc32(type), name));
}

// ---------------------------------------------------------------- mail templates

std::string JoinLines(std::initializer_list<std::string_view> lines) {
  // Puts a newline between lines and none after the last one, e.g. {"a","b"} gives "a\nb".
  std::string out;
  for (auto line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

// href and text go into the markup as given, with no HTML escaping.
std::string ButtonLine(std::string_view href, std::string_view text) {
  return fmt::format("  <a class=\"btn\" href=\"{}\" target=\"_blank\" rel=\"noopener\">{}</a>", href, text);
}

// The braced placeholders stay as literal text. They are filled only when a caller passes matching
// keys to EmailTemplate::Resolve.
std::string VerificationBody() {
  return JoinLines({
      "<p>Hello,</p>",
      "<p>Thank you for joining us at {APP_NAME}.</p>",
      "<p>Click on the button below to verify your email address.</p>",
      "<p>",
      ButtonLine("{APP_URL}/_/#/auth/confirm-verification/{TOKEN}", "Verify"),
      "</p>",
      "<p><i>If you didn't recently register, please ignore this email.</i></p>",
      "<p>",
      "  Thanks,<br/>",
      "  {APP_NAME} team",
      "</p>",
  });
}

std::string ResetPasswordBody() {
  return JoinLines({
      "<p>Hello,</p>",
      "<p>Click on the button below to reset your password.</p>",
      "<p>",
      ButtonLine("{APP_URL}/_/#/auth/confirm-password-reset/{TOKEN}", "Reset password"),
      "</p>",
      "<p><i>If you didn't ask to reset your password, please ignore this email.</i></p>",
      "<p>",
      "  Thanks,<br/>",
      "  {APP_NAME} team",
      "</p>",
  });
}

std::string ConfirmEmailChangeBody() {
  return JoinLines({
      "<p>Hello,</p>",
      "<p>Click on the button below to confirm your new email address.</p>",
      "<p>",
      ButtonLine("{APP_URL}/_/#/auth/confirm-email-change/{TOKEN}", "Confirm new email"),
      "</p>",
      "<p><i>If you didn't ask to change your email address, please ignore this email.</i></p>",
      "<p>",
      "  Thanks,<br/>",
      "  {APP_NAME} team",
      "</p>",
  });
}

std::string OTPBody() {
  return JoinLines({
      "<p>Hello,</p>",
      "<p>Your one-time password is: <strong>{OTP}</strong></p>",
      "<p><i>If you didn't ask for the one-time password, you can ignore this email.</i></p>",
      "<p>",
      "  Thanks,<br/>",
      "  {APP_NAME} team",
      "</p>",
  });
}

std::string AuthAlertBody() {
  return JoinLines({
      "<p>Hello,</p>",
      "<p>We noticed a login to your {APP_NAME} account from a new location:</p>",
      "<p><em>{ALERT_INFO}</em></p>",
      "<p><strong>If this wasn't you, you should immediately change your {APP_NAME} account password to revoke "
      "access from all other locations.</strong></p>",
      "<p>If this was you, you may disregard this email.</p>",
      "<p>",
      "  Thanks,<br/>",
      "  {APP_NAME} team",
      "</p>",
  });
}

// Builds the defaults for a new auth collection. authRule is an empty string while manageRule is
// null, and Rule keeps those two states apart. Each token gets its own 50-character random secret
// on every call, so every new auth collection starts with fresh secrets.
AuthOptions DefaultAuthOptions() {
  AuthOptions a;
  a.authRule = "";
  a.manageRule = std::nullopt;
  a.authAlert.enabled = true;
  a.authAlert.emailTemplate = {"Login from a new location", AuthAlertBody()};
  a.oauth2.enabled = false;
  a.passwordAuth.enabled = true;
  a.passwordAuth.identityFields = {"email"};
  a.mfa.enabled = false;
  a.mfa.duration = 600;
  a.mfa.rule = "";
  a.otp.enabled = false;
  a.otp.duration = 180;
  a.otp.length = 8;
  a.otp.emailTemplate = {"OTP for {APP_NAME}", OTPBody()};
  a.authToken = {security::RandomString(50), 432000};
  a.passwordResetToken = {security::RandomString(50), 1800};
  a.emailChangeToken = {security::RandomString(50), 1800};
  a.verificationToken = {security::RandomString(50), 86400};
  a.fileToken = {security::RandomString(50), 180};
  a.verificationTemplate = {"Verify your {APP_NAME} email", VerificationBody()};
  a.resetPasswordTemplate = {"Reset your {APP_NAME} password", ResetPasswordBody()};
  a.confirmEmailChangeTemplate = {"Confirm your {APP_NAME} new email address", ConfirmEmailChangeBody()};
  return a;
}

// ---------------------------------------------------------------- JSON out

bj::value RuleJSON(const Rule& r) { return r ? bj::value(*r) : bj::value(nullptr); }

bj::object TemplateJSON(const EmailTemplate& t) {
  bj::object o;
  o["subject"] = t.subject;
  o["body"] = t.body;
  return o;
}

// With withSecrets false the "secret" key is left out rather than written empty. A later
// DecodeToken of that output therefore keeps the stored secret.
bj::object TokenJSON(const TokenConfig& t, bool withSecrets) {
  bj::object o;
  if (withSecrets) o["secret"] = t.secret;
  o["duration"] = t.duration;
  return o;
}

bj::array StringsJSON(const std::vector<std::string>& list) {
  bj::array a;
  for (const auto& s : list) a.emplace_back(s);
  return a;
}

// Appends the auth options to `o` in their documented order.
void AuthOptionsJSON(const AuthOptions& a, bool withSecrets, bj::object& o) {
  o["authRule"] = RuleJSON(a.authRule);
  o["manageRule"] = RuleJSON(a.manageRule);

  bj::object alert;
  alert["enabled"] = a.authAlert.enabled;
  alert["emailTemplate"] = TemplateJSON(a.authAlert.emailTemplate);
  o["authAlert"] = std::move(alert);

  bj::object oauth2;
  bj::array providers;
  // Providers are written in list order, and DecodeOAuth2 matches them back by position.
  for (const auto& p : a.oauth2.providers) {
    bj::object po;
    po["pkce"] = p.pkce ? bj::value(*p.pkce) : bj::value(nullptr);
    po["name"] = p.name;
    po["clientId"] = p.clientId;
    // clientSecret follows the same rule as the token secrets: it is only written for the stored
    // form.
    if (withSecrets) po["clientSecret"] = p.clientSecret;
    po["authURL"] = p.authURL;
    po["tokenURL"] = p.tokenURL;
    po["userInfoURL"] = p.userInfoURL;
    po["displayName"] = p.displayName;
    po["extra"] = p.extra;
    providers.emplace_back(std::move(po));
  }
  oauth2["providers"] = std::move(providers);
  bj::object mapped;
  mapped["id"] = a.oauth2.mappedFields.id;
  mapped["name"] = a.oauth2.mappedFields.name;
  mapped["username"] = a.oauth2.mappedFields.username;
  mapped["avatarURL"] = a.oauth2.mappedFields.avatarURL;
  oauth2["mappedFields"] = std::move(mapped);
  oauth2["enabled"] = a.oauth2.enabled;
  o["oauth2"] = std::move(oauth2);

  bj::object pw;
  pw["enabled"] = a.passwordAuth.enabled;
  pw["identityFields"] = StringsJSON(a.passwordAuth.identityFields);
  o["passwordAuth"] = std::move(pw);

  bj::object mfa;
  mfa["enabled"] = a.mfa.enabled;
  mfa["duration"] = a.mfa.duration;
  mfa["rule"] = a.mfa.rule;
  o["mfa"] = std::move(mfa);

  bj::object otp;
  otp["enabled"] = a.otp.enabled;
  otp["duration"] = a.otp.duration;
  otp["length"] = a.otp.length;
  otp["emailTemplate"] = TemplateJSON(a.otp.emailTemplate);
  o["otp"] = std::move(otp);

  o["authToken"] = TokenJSON(a.authToken, withSecrets);
  o["passwordResetToken"] = TokenJSON(a.passwordResetToken, withSecrets);
  o["emailChangeToken"] = TokenJSON(a.emailChangeToken, withSecrets);
  o["verificationToken"] = TokenJSON(a.verificationToken, withSecrets);
  o["fileToken"] = TokenJSON(a.fileToken, withSecrets);
  o["verificationTemplate"] = TemplateJSON(a.verificationTemplate);
  o["resetPasswordTemplate"] = TemplateJSON(a.resetPasswordTemplate);
  o["confirmEmailChangeTemplate"] = TemplateJSON(a.confirmEmailChangeTemplate);
}

// ---------------------------------------------------------------- JSON in

// Reads the keys of one JSON object into existing values: a missing key
// keeps the value, null clears what can be null (rules, lists, optional
// flags) and leaves the rest, any other value must have the right kind.
class Reader {
 public:
  // Holds a reference to the object, so a Reader must not outlive the parsed JSON. path_ is the
  // dotted prefix used in error messages: with "otp." a bad length reports "failed to decode
  // otp.length: expected an integer".
  Reader(const bj::object& o, std::string path) : o_(o), path_(std::move(path)) {}

  // Treats a null value like a missing key. Callers that must clear a value on null check IsNull
  // before calling this.
  const bj::value* Get(std::string_view key) const {
    auto it = o_.find(key);
    if (it == o_.end() || it->value().is_null()) return nullptr;
    return &it->value();
  }
  bool IsNull(std::string_view key) const {
    auto it = o_.find(key);
    return it != o_.end() && it->value().is_null();
  }

  Result<> Str(std::string_view key, std::string& out) const {
    auto* v = Get(key);
    if (!v) return Ok();
    if (!v->is_string()) return Mismatch(key, "a string");
    out = std::string(v->get_string());
    return Ok();
  }

  Result<> Bool(std::string_view key, bool& out) const {
    auto* v = Get(key);
    if (!v) return Ok();
    if (!v->is_bool()) return Mismatch(key, "a boolean");
    out = v->get_bool();
    return Ok();
  }

  Result<> OptBool(std::string_view key, std::optional<bool>& out) const {
    // On null the optional is reset. Get then returns nullptr, so the call ends with Ok and leaves
    // the flag empty.
    if (IsNull(key)) out.reset();
    auto* v = Get(key);
    if (!v) return Ok();
    if (!v->is_bool()) return Mismatch(key, "a boolean");
    out = v->get_bool();
    return Ok();
  }

  // Accepts three JSON number kinds: int64 as is, uint64 up to INT64_MAX, and doubles with no
  // fractional part. So 600.0 reads as 600, while 600.5 fails.
  Result<> Int(std::string_view key, int64_t& out) const {
    auto* v = Get(key);
    if (!v) return Ok();
    if (v->is_int64()) {
      out = v->get_int64();
    } else if (v->is_uint64() && v->get_uint64() <= uint64_t(INT64_MAX)) {
      out = static_cast<int64_t>(v->get_uint64());
    } else if (v->is_double() && v->get_double() == static_cast<double>(static_cast<int64_t>(v->get_double()))) {
      out = static_cast<int64_t>(v->get_double());
    } else {
      return Mismatch(key, "an integer");
    }
    return Ok();
  }

  Result<> RuleValue(std::string_view key, Rule& out) const {
    if (IsNull(key)) out.reset();
    auto* v = Get(key);
    if (!v) return Ok();
    if (!v->is_string()) return Mismatch(key, "a string or null");
    out = std::string(v->get_string());
    return Ok();
  }

  Result<> Strings(std::string_view key, std::vector<std::string>& out) const {
    // The new list is built in a temporary and assigned only when every item is a string. So ["a",
    // 1] fails and leaves out unchanged.
    if (IsNull(key)) out.clear();
    auto* v = Get(key);
    if (!v) return Ok();
    if (!v->is_array()) return Mismatch(key, "an array of strings");
    std::vector<std::string> list;
    for (const auto& item : v->get_array()) {
      if (!item.is_string()) return Mismatch(key, "an array of strings");
      list.emplace_back(item.get_string());
    }
    out = std::move(list);
    return Ok();
  }

  Result<> Date(std::string_view key, types::DateTime& out) const {
    std::string text;
    // Str leaves text empty when the key is missing or null. The Get check then separates that
    // case from a present string, so only present values are parsed.
    if (auto r = Str(key, text); !r) return r;
    if (!Get(key)) return Ok();
    auto d = types::DateTime::Parse(text);
    if (!d) return Fail(Errorf("failed to decode {}{}: {}", path_, key, d.error()));
    out = *d;
    return Ok();
  }

  // Runs `fn` on the nested object under `key` (a missing or null key is
  // skipped).
  template <class F>
  Result<> Object(std::string_view key, F&& fn) const {
    // The nested Reader extends the path with the key and a dot, and it refers into this object's
    // value only for the duration of fn.
    auto* v = Get(key);
    if (!v) return Ok();
    if (!v->is_object()) return Mismatch(key, "an object");
    return fn(Reader(v->get_object(), path_ + std::string(key) + "."));
  }

  const std::string& path() const { return path_; }

 private:
  // Returns std::unexpected so every Result-returning reader can hand the mismatch straight back.
  std::unexpected<Error> Mismatch(std::string_view key, std::string_view what) const {
    return Fail(fmt::format("failed to decode {}{}: expected {}", path_, key, what));
  }

  const bj::object& o_;
  std::string path_;
};

// A missing subject or body keeps the current text. A bad body fails after the subject may already
// have been replaced.
Result<> DecodeTemplate(const Reader& r, EmailTemplate& t) {
  if (auto x = r.Str("subject", t.subject); !x) return x;
  return r.Str("body", t.body);
}

// A document without "secret", such as the public JSON, keeps the existing secret and changes only
// the duration it names.
Result<> DecodeToken(const Reader& r, TokenConfig& t) {
  if (auto x = r.Str("secret", t.secret); !x) return x;
  return r.Int("duration", t.duration);
}

Result<> DecodeProvider(const Reader& r, OAuth2ProviderConfig& p) {
  for (auto [key, out] : std::initializer_list<std::pair<std::string_view, std::string*>>{
           {"name", &p.name},
           {"clientId", &p.clientId},
           {"clientSecret", &p.clientSecret},
           {"authURL", &p.authURL},
           {"tokenURL", &p.tokenURL},
           {"userInfoURL", &p.userInfoURL},
           {"displayName", &p.displayName},
       }) {
    if (auto x = r.Str(key, *out); !x) return x;
  }
  if (auto x = r.OptBool("pkce", p.pkce); !x) return x;
  // "extra" is merged: null clears the map, and an object overwrites only the keys it names while
  // keeping the others.
  if (r.IsNull("extra")) p.extra.clear();
  if (auto* extra = r.Get("extra")) {
    if (!extra->is_object()) return Fail(fmt::format("failed to decode {}extra: expected an object", r.path()));
    for (const auto& kv : extra->get_object()) p.extra[kv.key()] = kv.value();
  }
  return Ok();
}

Result<> DecodeOAuth2(const Reader& r, OAuth2Config& c) {
  if (auto x = r.Bool("enabled", c.enabled); !x) return x;
  auto mapped = r.Object("mappedFields", [&](const Reader& m) -> Result<> {
    for (auto [key, out] : std::initializer_list<std::pair<std::string_view, std::string*>>{
             {"id", &c.mappedFields.id},
             {"name", &c.mappedFields.name},
             {"username", &c.mappedFields.username},
             {"avatarURL", &c.mappedFields.avatarURL},
         }) {
      if (auto x = m.Str(key, *out); !x) return x;
    }
    return Ok();
  });
  if (!mapped) return mapped;

  // A null "providers" empties the list, while a missing key leaves it unchanged.
  if (r.IsNull("providers")) c.providers.clear();
  auto* v = r.Get("providers");
  if (!v) return Ok();
  if (!v->is_array()) return Fail(fmt::format("failed to decode {}providers: expected an array", r.path()));
  // Items decode over the provider at the same position, so a document
  // without client secrets (the public JSON) keeps the stored ones.
  const auto& arr = v->get_array();
  // A shorter array drops the providers past its end, and a longer one adds default-constructed
  // providers to decode into. Null items keep whatever provider stands at that position.
  c.providers.resize(arr.size());
  for (size_t i = 0; i < arr.size(); ++i) {
    if (arr[i].is_null()) continue;
    if (!arr[i].is_object()) {
      return Fail(fmt::format("failed to decode {}providers.{}: expected an object", r.path(), i));
    }
    auto& p = c.providers[i];
    if (auto x = DecodeProvider(Reader(arr[i].get_object(), r.path() + "providers." + std::to_string(i) + "."), p);
        !x) {
      return x;
    }
  }
  return Ok();
}

// Option groups are applied in a fixed order, and the first failing key aborts with the earlier
// groups already written into a. The keys are read from r itself, so the options sit at the same
// level as the object r wraps.
Result<> DecodeAuthOptions(const Reader& r, AuthOptions& a) {
  if (auto x = r.RuleValue("authRule", a.authRule); !x) return x;
  if (auto x = r.RuleValue("manageRule", a.manageRule); !x) return x;
  auto alert = r.Object("authAlert", [&](const Reader& o) -> Result<> {
    if (auto x = o.Bool("enabled", a.authAlert.enabled); !x) return x;
    return o.Object("emailTemplate", [&](const Reader& t) { return DecodeTemplate(t, a.authAlert.emailTemplate); });
  });
  if (!alert) return alert;
  if (auto x = r.Object("oauth2", [&](const Reader& o) { return DecodeOAuth2(o, a.oauth2); }); !x) return x;
  auto pw = r.Object("passwordAuth", [&](const Reader& o) -> Result<> {
    if (auto x = o.Bool("enabled", a.passwordAuth.enabled); !x) return x;
    return o.Strings("identityFields", a.passwordAuth.identityFields);
  });
  if (!pw) return pw;
  auto mfa = r.Object("mfa", [&](const Reader& o) -> Result<> {
    if (auto x = o.Bool("enabled", a.mfa.enabled); !x) return x;
    if (auto x = o.Int("duration", a.mfa.duration); !x) return x;
    return o.Str("rule", a.mfa.rule);
  });
  if (!mfa) return mfa;
  auto otp = r.Object("otp", [&](const Reader& o) -> Result<> {
    if (auto x = o.Bool("enabled", a.otp.enabled); !x) return x;
    if (auto x = o.Int("duration", a.otp.duration); !x) return x;
    if (auto x = o.Int("length", a.otp.length); !x) return x;
    return o.Object("emailTemplate", [&](const Reader& t) { return DecodeTemplate(t, a.otp.emailTemplate); });
  });
  if (!otp) return otp;
  // All five token configs share DecodeToken, and a missing token key leaves that whole config
  // unchanged.
  for (auto [key, token] : std::initializer_list<std::pair<std::string_view, TokenConfig*>>{
           {"authToken", &a.authToken},
           {"passwordResetToken", &a.passwordResetToken},
           {"emailChangeToken", &a.emailChangeToken},
           {"verificationToken", &a.verificationToken},
           {"fileToken", &a.fileToken},
       }) {
    if (auto x = r.Object(key, [&](const Reader& o) { return DecodeToken(o, *token); }); !x) return x;
  }
  for (auto [key, tpl] : std::initializer_list<std::pair<std::string_view, EmailTemplate*>>{
           {"verificationTemplate", &a.verificationTemplate},
           {"resetPasswordTemplate", &a.resetPasswordTemplate},
           {"confirmEmailChangeTemplate", &a.confirmEmailChangeTemplate},
       }) {
    if (auto x = r.Object(key, [&](const Reader& o) { return DecodeTemplate(o, *tpl); }); !x) return x;
  }
  return Ok();
}

Result<> DecodeViewOptions(const Reader& r, ViewOptions& v) { return r.Str("viewQuery", v.viewQuery); }

// A missing column, SQL null and empty text all yield no indexes. Anything else must be a JSON
// array of strings, and the error quotes the raw column text.
Result<std::vector<std::string>> IndexesFromDB(const db::Value* column) {
  if (!column || column->IsNull()) return std::vector<std::string>{};
  std::string text = column->AsText();
  if (text.empty()) return std::vector<std::string>{};
  auto v = json::Parse(text);
  if (!v || !v->is_array()) return Fail(fmt::format("failed to decode the collection indexes {}", text));
  std::vector<std::string> out;
  for (const auto& item : v->get_array()) {
    if (!item.is_string()) return Fail(fmt::format("failed to decode the collection indexes {}", text));
    out.emplace_back(item.get_string());
  }
  return out;
}

// SQL null maps to a null Rule and any other value to its text, so an empty-string rule stays
// distinct from null.
Rule RuleFromDB(const db::Row& row, std::string_view column) {
  const db::Value* v = row.Get(column);
  if (!v || v->IsNull()) return std::nullopt;
  return v->AsText();
}

}  // namespace

// ---------------------------------------------------------------- EmailTemplate

std::pair<std::string, std::string> EmailTemplate::Resolve(
    const std::vector<std::pair<std::string, std::string>>& placeholders) const {
  // The search restarts after the inserted text, so a value that contains its own key, e.g. key
  // "{X}" with value "[{X}]", is not expanded again and the loop ends. An empty key is skipped
  // because find("") would match at every position.
  auto replaceAll = [](std::string s, std::string_view from, std::string_view to) {
    if (from.empty()) return s;
    for (size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size())) {
      s.replace(pos, from.size(), to);
    }
    return s;
  };
  std::string s = subject, b = body;
  // Placeholders are applied in the given order to both subject and body, so a later key can match
  // text inserted by an earlier value.
  for (const auto& [key, value] : placeholders) {
    s = replaceAll(std::move(s), key, value);
    b = replaceAll(std::move(b), key, value);
  }
  return {std::move(s), std::move(b)};
}

// ---------------------------------------------------------------- constructors

CollectionPtr NewCollection(std::string_view type, std::string_view name, std::string_view id) {
  // Any type other than auth or view, including an empty one, builds a base collection.
  if (type == kCollectionTypeAuth) return NewAuthCollection(name, id);
  if (type == kCollectionTypeView) return NewViewCollection(name, id);
  return NewBaseCollection(name, id);
}

// id, name and type are set before initDefaultId because the generated id is derived from type and
// name, and a non-empty id passed in is kept. initDefaultId runs before initDefaultFields because
// fieldIndexName builds index names from the id.
CollectionPtr NewBaseCollection(std::string_view name, std::string_view id) {
  auto c = std::make_shared<Collection>();
  c->id = std::string(id);
  c->name = std::string(name);
  c->type = kCollectionTypeBase;
  c->initDefaultId();
  c->initDefaultFields();
  return c;
}

CollectionPtr NewViewCollection(std::string_view name, std::string_view id) {
  auto c = std::make_shared<Collection>();
  c->id = std::string(id);
  c->name = std::string(name);
  c->type = kCollectionTypeView;
  // View collections get no default fields or indexes.
  c->initDefaultId();
  return c;
}

CollectionPtr NewAuthCollection(std::string_view name, std::string_view id) {
  auto c = std::make_shared<Collection>();
  c->id = std::string(id);
  c->name = std::string(name);
  c->type = kCollectionTypeAuth;
  c->auth = DefaultAuthOptions();
  c->initDefaultId();
  c->initDefaultFields();
  return c;
}

void Collection::initDefaultId() {
  if (!id.empty()) return;
  id = DefaultCollectionId(type, name);
  autogeneratedId_ = id;
}

void Collection::updateGeneratedIdIfExists(App& app) {
  // Acts only on an unsaved collection whose id still equals the recorded generated one.
  if (!IsNew() || id.empty() || id != autogeneratedId_) return;

  const std::string base = DefaultCollectionId(type, name);
  std::string candidate = base;
  // Each pass checks the current candidate and then moves to base plus the loop number. For
  // example, if "twc_42" exists and "twc_422" does not, the second pass stops on "twc_422".
  for (int i = 2; i < 1000; ++i) {
    auto found = app.CollectionQuery()
                     .Select({"(1)"})
                     .AndWhere(db::HashExp({{"id", candidate}}))
                     .Limit(1)
                     .Scalar();
    // A failed Scalar call is treated the same as no matching row.
    if (!found) break;  // no row (or no answer): take the candidate
    candidate = base + std::to_string(i);
  }
  // Recorded so that a later call still recognises the new id as generated.
  autogeneratedId_ = candidate;
  if (candidate == id) return;

  // Index names containing the old id are rewritten so names built by fieldIndexName follow the
  // new id. Every occurrence is replaced left to right, e.g. "idx_email_twc_42" becomes
  // "idx_email_twc_422", and statements that don't parse are left alone.
  for (auto& idx : indexes) {
    auto parsed = dbutils::ParseIndex(idx);
    if (!parsed.IsValid() || parsed.indexName.find(id) == std::string::npos) continue;
    std::string renamed;
    std::string_view rest = parsed.indexName;
    for (size_t pos; (pos = rest.find(id)) != std::string_view::npos; rest.remove_prefix(pos + id.size())) {
      renamed.append(rest.substr(0, pos));
      renamed += candidate;
    }
    renamed.append(rest);
    parsed.indexName = std::move(renamed);
    idx = parsed.Build();
  }
  // id is assigned last because the renaming loop above searches for the old id.
  id = candidate;
}

// ---------------------------------------------------------------- default fields

namespace {

// The field named `name`: created by `make` and added (at the front when
// `first`) when missing, or passed to `fix` when it exists with type T.
template <class T, class Make, class Fix>
void EnsureField(FieldsList& fields, std::string_view name, bool first, Make make, Fix fix) {
  // An existing field of a different type is neither fixed nor replaced.
  auto existing = fields.GetByName(name);
  if (!existing) {
    auto f = std::make_shared<T>();
    f->SetName(std::string(name));
    make(*f);
    if (first) {
      // Only the id field is added with first set, so it goes in at position 0.
      fields.AddAt(0, {f});
    } else {
      fields.Add(f);
    }
    return;
  }
  if (auto* typed = dynamic_cast<T*>(existing.get())) fix(*typed);
}

}  // namespace

void Collection::initDefaultFields() {
  if (IsView()) return;

  // A new id field gets a length of exactly 15 through min and max, and values are generated from
  // the pattern. An existing id field is only forced to be system, primary, required and visible,
  // so its own limits survive.
  EnsureField<TextField>(
      fields, "id", true,
      [](TextField& f) {
        f.SetSystem(true);
        f.primaryKey = true;
        f.required = true;
        f.min = 15;
        f.max = 15;
        f.pattern = TextField::kDefaultIdPattern;
        f.autogeneratePattern = "[a-z0-9]{15}";
      },
      [](TextField& f) {
        f.SetSystem(true);
        f.primaryKey = true;
        f.required = true;
        f.SetHidden(false);
        if (f.pattern.empty()) f.pattern = TextField::kDefaultIdPattern;
      });

  if (!IsAuth()) return;

  EnsureField<PasswordField>(
      fields, "password", false,
      [](PasswordField& f) {
        f.SetSystem(true);
        f.SetHidden(true);
        f.required = true;
        // min 8 applies only to a newly created password field, and an existing one keeps its own
        // min.
        f.min = 8;
      },
      [](PasswordField& f) {
        f.SetSystem(true);
        f.SetHidden(true);
        f.required = true;
      });

  EnsureField<TextField>(
      fields, "tokenKey", false,
      [](TextField& f) {
        f.SetSystem(true);
        f.SetHidden(true);
        f.required = true;
        f.min = 30;
        f.max = 60;
        f.autogeneratePattern = "[a-zA-Z0-9]{50}";
      },
      [](TextField& f) {
        f.SetSystem(true);
        f.SetHidden(true);
        f.required = true;
      });

  EnsureField<EmailField>(
      fields, "email", false,
      [](EmailField& f) {
        f.SetSystem(true);
        f.required = true;
      },
      [](EmailField& f) { f.SetSystem(true); });

  // Both flags are plain system booleans, created when missing and otherwise only marked system.
  for (const char* name : {"emailVisibility", "verified"}) {
    EnsureField<BoolField>(
        fields, name, false, [](BoolField& f) { f.SetSystem(true); }, [](BoolField& f) { f.SetSystem(true); });
  }

  // A unique index is added only when no unique single-column index on that column exists, so a
  // custom one is respected. The email index excludes empty emails, so any number of rows may have
  // ''.
  if (!dbutils::FindSingleColumnUniqueIndex(indexes, "tokenKey")) {
    indexes.push_back(fmt::format("CREATE UNIQUE INDEX `{}` ON `{}` (`{}`)", fieldIndexName("tokenKey"), name,
                                  "tokenKey"));
  }
  if (!dbutils::FindSingleColumnUniqueIndex(indexes, "email")) {
    indexes.push_back(fmt::format("CREATE UNIQUE INDEX `{}` ON `{}` (`{}`) WHERE `{}` != ''", fieldIndexName("email"),
                                  name, "email", "email"));
  }
}

// The suffix falls back from id to name to a random 10-character string, so with both empty two
// calls give different names. The result is capped at 64 characters, e.g. "idx_tokenKey_" plus a
// 60-character id is cut to 64.
std::string Collection::fieldIndexName(std::string_view fieldName) const {
  std::string suffix = id;
  if (suffix.empty()) suffix = name;
  if (suffix.empty()) suffix = security::PseudorandomStringWithAlphabet(10, "abcdefghijklmnopqrstuvwxyz0123456789");
  std::string out = "idx_" + std::string(fieldName) + "_" + suffix;
  if (out.size() > 64) out.resize(64);
  return out;
}

// Clears each mapping that names a field no longer in the list. Empty mappings are left as they
// are.
void Collection::unsetMissingOAuth2MappedFields() {
  for (std::string* f : {&auth.oauth2.mappedFields.id, &auth.oauth2.mappedFields.name,
                         &auth.oauth2.mappedFields.username, &auth.oauth2.mappedFields.avatarURL}) {
    if (!f->empty() && !fields.GetByName(*f)) f->clear();
  }
}

// Points every parsable index at the current collection name, e.g. after a rename. Statements that
// don't parse are kept verbatim.
void Collection::normalizeIndexesTableName() {
  for (auto& idx : indexes) {
    auto parsed = dbutils::ParseIndex(idx);
    if (!parsed.IsValid() || parsed.tableName == name) continue;
    parsed.tableName = name;
    idx = parsed.Build();
  }
}

// ---------------------------------------------------------------- model

std::vector<std::string> Collection::HookTags() const {
  // The id comes first and then the name, and an empty id or name adds no tag.
  std::vector<std::string> tags;
  if (!id.empty()) tags.push_back(id);
  if (!name.empty()) tags.push_back(name);
  return tags;
}

// A null rule is stored as SQL null and an empty rule as '', the same split RuleFromDB reads back.
static db::Value RuleValue(const Rule& r) { return r ? db::Value(*r) : db::Value(); }

Result<db::ColumnMap> Collection::DBExport(App&) {
  db::ColumnMap m;
  m.Set("id", id);
  m.Set("type", type);
  m.Set("listRule", RuleValue(listRule));
  m.Set("viewRule", RuleValue(viewRule));
  m.Set("createRule", RuleValue(createRule));
  m.Set("updateRule", RuleValue(updateRule));
  m.Set("deleteRule", RuleValue(deleteRule));
  m.Set("name", name);
  m.Set("fields", fields.String());
  // Indexes are stored as a JSON array string, the format IndexesFromDB expects.
  m.Set("indexes", json::Serialize(StringsJSON(indexes)));
  m.Set("system", system);
  m.Set("created", created.String());
  m.Set("updated", updated.String());
  // The options column includes secrets. Base collections store "{}".
  m.Set("options", OptionsJSON());
  return m;
}

std::string Collection::OptionsJSON() const {
  bj::object o;
  if (IsAuth()) {
    AuthOptionsJSON(auth, true, o);
  } else if (IsView()) {
    o["viewQuery"] = view.viewQuery;
  }
  return json::Serialize(o);
}

Result<std::shared_ptr<Collection>> Collection::FromRow(const db::Row& row) {
  auto c = std::make_shared<Collection>();
  c->id = row.Text("id");
  c->type = row.Text("type");
  c->name = row.Text("name");
  c->system = row.Bool("system");
  c->listRule = RuleFromDB(row, "listRule");
  c->viewRule = RuleFromDB(row, "viewRule");
  c->createRule = RuleFromDB(row, "createRule");
  c->updateRule = RuleFromDB(row, "updateRule");
  c->deleteRule = RuleFromDB(row, "deleteRule");

  // A row without a fields column is decoded as if the column were SQL null.
  static const db::Value kNull;
  const db::Value* fieldsColumn = row.Get("fields");
  auto fields = FieldsList::FromDB(fieldsColumn ? *fieldsColumn : kNull);
  if (!fields) return Fail(fields.error());
  c->fields = std::move(*fields);

  auto indexes = IndexesFromDB(row.Get("indexes"));
  if (!indexes) return Fail(indexes.error());
  c->indexes = std::move(*indexes);

  // created and updated are parsed in that order, and the first failure aborts with the column
  // name in the error.
  for (auto [column, out] : {std::pair{"created", &c->created}, std::pair{"updated", &c->updated}}) {
    auto d = types::DateTime::Parse(row.Text(column));
    if (!d) return Fail(Errorf("failed to decode the collection {} date: {}", column, d.error()));
    *out = *d;
  }

  // Loaded rows count as saved, so updateGeneratedIdIfExists and the rebuild branch of
  // UnmarshalJSON leave them alone.
  c->MarkAsNotNew();

  // An empty options column counts as JSON null: nothing to decode.
  std::string options = row.Text("options");
  // Options are decoded only for auth and view collections, and base collections ignore the
  // column. They are laid over the default-constructed auth or view members, not over
  // DefaultAuthOptions, so keys missing from the stored JSON keep those member defaults.
  if (!options.empty() && (c->IsAuth() || c->IsView())) {
    auto v = json::Parse(options);
    if (!v) return Fail(Errorf("failed to decode the {} collection options: {}", c->name, v.error()));
    if (v->is_object()) {
      Reader r(v->get_object(), "");
      auto decoded = c->IsAuth() ? DecodeAuthOptions(r, c->auth) : DecodeViewOptions(r, c->view);
      if (!decoded) return Fail(Errorf("failed to decode the {} collection options: {}", c->name, decoded.error()));
    } else if (!v->is_null()) {
      return Fail(fmt::format("failed to decode the {} collection options: expected an object", c->name));
    }
  }
  return c;
}

// ---------------------------------------------------------------- JSON

bj::object Collection::ToJSON() const {
  bj::object o;
  o["id"] = id;
  o["listRule"] = RuleJSON(listRule);
  o["viewRule"] = RuleJSON(viewRule);
  o["createRule"] = RuleJSON(createRule);
  o["updateRule"] = RuleJSON(updateRule);
  o["deleteRule"] = RuleJSON(deleteRule);
  o["name"] = name;
  o["type"] = type;
  o["fields"] = fields.ToJSON();
  o["indexes"] = StringsJSON(indexes);
  o["created"] = created.String();
  o["updated"] = updated.String();
  o["system"] = system;
  // In the public form the auth options sit at the top level with secrets omitted, and
  // UnmarshalJSON reads them from the same level.
  if (IsAuth()) {
    AuthOptionsJSON(auth, false, o);
  } else if (IsView()) {
    o["viewQuery"] = view.viewQuery;
  }
  return o;
}

std::string Collection::String() const { return json::Serialize(ToJSON()); }

// Parse errors pass through unchanged, and a non-object is rejected before any member is touched.
Result<> Collection::UnmarshalJSON(std::string_view text) {
  auto v = json::Parse(text);
  if (!v) return Fail(v.error());
  if (!v->is_object()) return Fail("failed to decode collection: expected a JSON object");
  return UnmarshalJSON(v->get_object());
}

Result<> Collection::UnmarshalJSON(const bj::object& o) {
  // A new collection with no type yet is rebuilt with NewCollection from the document's type, name
  // and id, where missing or non-string values read as empty. This makes the system fields, auth
  // options and generated id exist before the document is laid over them, and it replaces every
  // member of this object.
  if (IsNew() && type.empty()) {
    auto str = [&](std::string_view key) {
      auto* v = o.if_contains(key);
      return v && v->is_string() ? std::string(v->get_string()) : std::string();
    };
    auto fresh = NewCollection(str("type"), str("name"), str("id"));
    *this = std::move(*fresh);
  }

  Reader r(o, "");
  if (auto x = r.Str("id", id); !x) return x;
  for (auto [key, rule] : std::initializer_list<std::pair<std::string_view, Rule*>>{
           {"listRule", &listRule},
           {"viewRule", &viewRule},
           {"createRule", &createRule},
           {"updateRule", &updateRule},
           {"deleteRule", &deleteRule},
       }) {
    if (auto x = r.RuleValue(key, *rule); !x) return x;
  }
  if (auto x = r.Str("name", name); !x) return x;
  if (auto x = r.Str("type", type); !x) return x;
  // When the key is present the field list is replaced as a whole, not merged.
  if (auto* f = o.if_contains("fields")) {
    auto list = FieldsList::FromJSON(*f);
    if (!list) return Fail(list.error());
    fields = std::move(*list);
  }
  if (auto x = r.Strings("indexes", indexes); !x) return x;
  if (auto x = r.Date("created", created); !x) return x;
  if (auto x = r.Date("updated", updated); !x) return x;
  if (auto x = r.Bool("system", system); !x) return x;

  // The options of every type are top-level keys; like the stored form,
  // the document fills whichever it names.
  if (auto x = DecodeAuthOptions(r, auth); !x) return x;
  // Runs after DecodeAuthOptions, which reads the auth keys whatever the type. Because ToJSON
  // omits secret keys, feeding its output back keeps the secrets already in auth.
  return DecodeViewOptions(r, view);
}

// ---------------------------------------------------------------- indexes

std::string Collection::GetIndex(std::string_view indexName) const {
  // Matches by parsed index name, case-insensitively, and returns the first matching statement or
  // an empty string.
  for (const auto& idx : indexes) {
    if (EqualFold(dbutils::ParseIndex(idx).indexName, indexName)) return idx;
  }
  return {};
}

void Collection::AddIndex(std::string_view indexName, bool unique, std::string_view columnsExpr,
                          std::string_view where) {
  // Replaces a statement with the same name. For example, AddIndex("idx_x", true, "`a`", "") on
  // collection posts yields "CREATE UNIQUE INDEX `idx_x` ON `posts` (`a`)", appended at the end;
  // columnsExpr and where are inserted verbatim.
  RemoveIndex(indexName);
  std::string s = "CREATE ";
  if (unique) s += "UNIQUE ";
  s += fmt::format("INDEX `{}` ON `{}` ({})", indexName, name, columnsExpr);
  if (!where.empty()) s += fmt::format(" WHERE {}", where);
  indexes.push_back(std::move(s));
}

void Collection::RemoveIndex(std::string_view indexName) {
  // Removes only the first match. erase invalidates it, so the loop returns right after.
  for (auto it = indexes.begin(); it != indexes.end(); ++it) {
    if (EqualFold(dbutils::ParseIndex(*it).indexName, indexName)) {
      indexes.erase(it);
      return;
    }
  }
}

// ---------------------------------------------------------------- copies

std::shared_ptr<Collection> Collection::Clone() const {
  // The field list is cloned separately instead of being kept from the member-wise copy.
  auto c = std::make_shared<Collection>(*this);
  c->fields = fields.Clone();
  return c;
}

}  // namespace tw::core
