// Settings: the document's JSON form (defaults, keys, partial reads),
// validation on a table of broken documents, rate-limit rule lookup,
// masking, clone and merge, and storage as the `_params` row, plain and
// encrypted, through the model pipeline and the settings system handlers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

#include <boost/json.hpp>

#include "test_app.h"
#include "tw/core/settings.h"
#include "tw/tools/json/json.h"
#include "tw/tools/security/encrypt.h"
#include "tw/tools/validation/errors.h"

using namespace tw;
using namespace tw::core;
using tw::testing::TestApp;
namespace bj = boost::json;

namespace {

// The code of the error at a dotted path ("rateLimits.rules.1.label") of a
// validation failure, or a description of what is there instead.
std::string CodeAt(const Error& err, std::string_view path) {
  // Walks the dotted path one segment at a time: for "rateLimits.rules.1.label" it looks up
  // "rateLimits", then "rules", then "1" in each nested error set, and returns the field code
  // stored under "label". Every failure mode returns a bracketed description instead, so a
  // mismatch shows up in the EXPECT_EQ output rather than as a crash.
  const auto* errs = err.payload<validation::Errors>();
  // A failure that carries no validation error set still has a message, which is returned so the
  // test output shows what actually went wrong.
  if (!errs) return "<not a validation error: " + err.message() + ">";
  while (true) {
    // On the last segment dot is npos, and substr(0, npos) yields the whole remaining path.
    auto dot = path.find('.');
    auto* entry = errs->Get(path.substr(0, dot));
    if (!entry) return "<nothing at " + std::string(path) + "; errors: " + errs->String() + ">";
    // Only the final segment may hold a field error; an entry there that only has nested errors is
    // reported as such.
    if (dot == std::string_view::npos) return entry->field() ? entry->field()->code : "<not a field error>";
    // An intermediate segment must lead to a nested error set, otherwise the path cannot continue.
    if (!entry->nested()) return "<no nested errors at " + std::string(path) + ">";
    errs = entry->nested();
    // Drops the consumed segment and its dot, so "rules.1.label" becomes "1.label" for the next
    // pass.
    path.remove_prefix(dot + 1);
  }
}

// Every value different from its default, secrets included.
SettingsData AllSet() {
  // The aggregate initializers follow each struct's member order, which is the key order of the
  // JSON form. For smtp that is enabled, port, host, username, password, authMethod, tls,
  // localName, and for a rule it is label, audience, duration, maxRequests.
  SettingsData d;
  d.superuserIPs = {"127.0.0.1", "10.0.0.0/8"};
  // Port 2525 and the non-empty password differ from the defaults of 587 and an empty password, so
  // a round trip that drops either one fails the equality.
  d.smtp = {true, 2525, "mail.test.io", "mailer", "smtp-pass", "LOGIN", true, "me.test.io"};
  d.backups = {"0 3 * * *", 7, {true, "bk", "eu", "https://s3.test.io", "bkey", "bsecret", true}};
  d.s3 = {true, "files", "us", "https://files.test.io", "fkey", "fsecret", true};
  d.meta = {"#abcdef", "Demo", "https://demo.test.io", "Team", "team@test.io", true};
  // The rate-limit config is made of the rules, then excludedIPs, then enabled. This single rule
  // replaces all four default rules.
  d.rateLimits = {{{"posts:create", "@guest", 60, 10}}, {"192.168.0.1"}, true};
  d.trustedProxy = {{"X-Real-IP"}, true};
  d.batch = {true, 20, 9, 1024};
  // minLevel -4 is negative on purpose; validation accepts negative levels, as the -8 case further
  // down shows.
  d.logs = {2048, 9, -4, false, true};
  return d;
}

// Sets an environment variable for the lifetime of the guard.
struct EnvGuard {
  std::string name;
  // The last argument of setenv is 1, so an existing value is overwritten. The destructor unsets
  // the variable, so each test uses its own variable name.
  EnvGuard(std::string n, const std::string& value) : name(std::move(n)) { ::setenv(name.c_str(), value.c_str(), 1); }
  ~EnvGuard() { ::unsetenv(name.c_str()); }
};

// The stored settings row (value, created, updated).
db::Row StoredRow(App& app) {
  // Reads the one row whose id is 'settings' through the concurrent connection, so the test sees
  // what was committed.
  auto row = app.ConcurrentDB().NewQuery("SELECT * FROM _params WHERE id = 'settings'").One();
  // EXPECT is used because an ASSERT cannot return from a function that returns a value. On
  // failure an empty Row is returned and the caller's own checks then fail.
  EXPECT_TRUE(row) << (row ? "" : row.error().message());
  return row ? *row : db::Row();
}

// The value column holds either plain JSON or sealed text, depending on whether an encryption key
// was configured.
std::string StoredValue(App& app) { return StoredRow(app).Text("value"); }

// A second app over the data folder of `first`, bootstrapped.
std::unique_ptr<App> Reopen(const TestApp& first, const std::string& encryptionEnv, Result<>* bootstrap) {
  // The second app shares only the data folder of the first; the name of the encryption variable
  // is passed explicitly, so a reopen can use a different key, or none.
  BaseAppConfig cfg;
  cfg.DataDir = (first.dir / "data").string();
  cfg.EncryptionEnv = encryptionEnv;
  auto app = std::make_unique<App>(cfg);
  *bootstrap = app->Bootstrap();
  return app;
}

// ---------------------------------------------------------------- JSON form

TEST(SettingsJSON, DefaultsWithTheirKeysInOrder) {
  // The text is compared as a string, so both the key order and the number formatting matter.
  // There is no smtp password key and no s3 secret key: the empty default secrets do not appear
  // even in the export with secrets, which is why String() yields the same text.
  const std::string expected =
      R"({"superuserIPs":[],)"
      R"("smtp":{"enabled":false,"port":587,"host":"smtp.example.com","username":"","authMethod":"","tls":false,"localName":""},)"
      R"("backups":{"cron":"","cronMaxKeep":3,"s3":{"enabled":false,"bucket":"","region":"","endpoint":"","accessKey":"","forcePathStyle":false}},)"
      R"("s3":{"enabled":false,"bucket":"","region":"","endpoint":"","accessKey":"","forcePathStyle":false},)"
      R"("meta":{"accentColor":"#1055c9","appName":"Vuro","appURL":"http://localhost:8090","senderName":"Support","senderAddress":"support@example.com","hideControls":false},)"
      R"("rateLimits":{"rules":[{"label":"*:auth","audience":"","duration":3,"maxRequests":2},)"
      R"({"label":"*:create","audience":"","duration":5,"maxRequests":20},)"
      R"({"label":"/api/batch","audience":"","duration":1,"maxRequests":3},)"
      R"({"label":"/api/","audience":"","duration":10,"maxRequests":300}],"excludedIPs":[],"enabled":false},)"
      R"("trustedProxy":{"headers":[],"useLeftmostIP":false},)"
      R"("batch":{"enabled":false,"maxRequests":50,"timeout":3,"maxBodySize":0},)"
      R"("logs":{"maxDataSize":0,"maxDays":5,"minLevel":0,"logIP":true,"logAuthId":false}})";
  // A default-constructed document counts as new until it is stored or loaded.
  Settings s;
  EXPECT_EQ(json::Serialize(s.ExportWithSecrets()), expected);
  EXPECT_EQ(s.String(), expected);
  EXPECT_TRUE(s.IsNew());
  // Guards the table below, whose broken cases each start from the defaults and change one thing.
  EXPECT_TRUE(ValidateSettings(s)) << "the defaults must be valid";
}

TEST(SettingsJSON, EveryKeyRoundTrips) {
  const SettingsData all = AllSet();
  // Starting from defaults means every key has to be written and read back; a key that is skipped
  // keeps its default and breaks the equality with AllSet.
  SettingsData back;  // defaults everywhere
  // Include keeps the three secrets in the output, so the round trip covers them too.
  ASSERT_TRUE(SettingsFromJSON(SettingsToJSON(all, SecretsMode::Include), back));
  EXPECT_EQ(back, all);
}

TEST(SettingsJSON, ReadsOnlyThePresentKeys) {
  SettingsData d = AllSet();
  // Mixes the cases: a replaced scalar, a null secret, a null list, a partial group and a group
  // that has no field at all.
  auto doc = json::Parse(R"({
    "smtp": {"port": 25, "password": null},
    "meta": {"appName": "Renamed"},
    "superuserIPs": null,
    "rateLimits": {"excludedIPs": ["1.1.1.1"]},
    "unknownGroup": {"x": 1}
  })");
  ASSERT_TRUE(doc);
  // The target already holds AllSet, so anything the document does not mention must survive
  // unchanged.
  ASSERT_TRUE(SettingsFromJSON(doc->as_object(), d));

  SettingsData want = AllSet();
  want.smtp.port = 25;             // present: replaced
  want.meta.appName = "Renamed";   // present: replaced
  // A null list clears the list, whereas the null smtp password keeps "smtp-pass".
  want.superuserIPs.clear();       // null list: emptied
  want.rateLimits.excludedIPs = {"1.1.1.1"};
  EXPECT_EQ(d, want) << "null scalars, absent keys and unknown keys change nothing";
}

TEST(SettingsJSON, WrongKindsFailNamingTheKeyAndChangeNothing) {
  struct Case {
    const char* doc;
    const char* path;
  };
  // Each case names the dotted key its error message must contain, followed by a colon. Type
  // mismatches include a string or a fraction where an integer is expected, a number where a
  // string is expected, and a scalar where an object or a list is expected.
  for (const auto& c : std::vector<Case>{
           {R"({"smtp": {"port": "587"}})", "smtp.port"},
           {R"({"smtp": {"port": 1.5}})", "smtp.port"},
           {R"({"smtp": {"password": 1234}})", "smtp.password"},
           {R"({"smtp": true})", "smtp"},
           {R"({"backups": {"s3": {"enabled": "yes"}}})", "backups.s3.enabled"},
           {R"({"superuserIPs": "127.0.0.1"})", "superuserIPs"},
           {R"({"trustedProxy": {"headers": [1]}})", "trustedProxy.headers"},
           {R"({"rateLimits": {"rules": [{"label": "a", "duration": "1"}]}})", "rateLimits.rules.0.duration"},
           {R"({"rateLimits": {"rules": ["a"]}})", "rateLimits.rules.0"},
           // An earlier, valid key of the same document is not applied either.
           {R"({"meta": {"appName": "Half"}, "logs": {"maxDays": false}})", "logs.maxDays"},
       }) {
    // Each case starts from AllSet, so a partial apply would show as a difference from it.
    SettingsData d = AllSet();
    auto doc = json::Parse(c.doc);
    ASSERT_TRUE(doc) << c.doc;
    auto r = SettingsFromJSON(doc->as_object(), d);
    ASSERT_FALSE(r) << c.doc;
    // The error text is searched for "path:", for example "rateLimits.rules.0.duration:", which
    // pins down the element index as well as the key.
    EXPECT_NE(r.error().message().find(std::string(c.path) + ":"), std::string::npos) << r.error().message();
    // The password case sends 1234, and this checks that the offending value is never echoed back
    // in the message.
    EXPECT_EQ(r.error().message().find("1234"), std::string::npos) << "values never appear in errors";
    // Reading is all or nothing: in the last case meta.appName is valid and comes before the bad
    // key, yet it is not applied.
    EXPECT_EQ(d, AllSet()) << c.doc;
  }
}

// ---------------------------------------------------------------- validation

TEST(SettingsValidate, BrokenDocumentsReportTheKeyAndCode) {
  struct Case {
    const char* name;
    std::function<void(SettingsData&)> mutate;
    const char* path;
    const char* code;
  };
  // Each mutation is applied to a fresh default document, so the path named in a case is the only
  // thing that can be wrong. Some mutations break more than one key, and the case checks just one
  // of them.
  const std::vector<Case> cases = {
      {"bad superuser ip", [](auto& d) { d.superuserIPs = {"127.0.0.1", "not-an-ip"}; }, "superuserIPs.1",
       "validation_invlaid_ip_or_subnet"},
      {"cidr prefix too long", [](auto& d) { d.superuserIPs = {"10.0.0.0/33"}; }, "superuserIPs.0",
       "validation_invlaid_ip_or_subnet"},
      {"bad excluded ip", [](auto& d) { d.rateLimits.excludedIPs = {"::1/200"}; }, "rateLimits.excludedIPs.0",
       "validation_invlaid_ip_or_subnet"},
      {"accent color length", [](auto& d) { d.meta.accentColor = "#fff"; }, "meta.accentColor",
       "validation_length_invalid"},
      {"accent color not hex", [](auto& d) { d.meta.accentColor = "#ggg000"; }, "meta.accentColor",
       "validation_is_hex_color"},
      {"app name blank", [](auto& d) { d.meta.appName = ""; }, "meta.appName", "validation_required"},
      {"app name too long", [](auto& d) { d.meta.appName = std::string(256, 'a'); }, "meta.appName",
       "validation_length_out_of_range"},
      {"sender name blank", [](auto& d) { d.meta.senderName = ""; }, "meta.senderName", "validation_required"},
      {"app url blank", [](auto& d) { d.meta.appURL = ""; }, "meta.appURL", "validation_required"},
      {"app url invalid", [](auto& d) { d.meta.appURL = "not a url"; }, "meta.appURL", "validation_is_url"},
      {"sender address invalid", [](auto& d) { d.meta.senderAddress = "nobody"; }, "meta.senderAddress",
       "validation_is_email"},
      {"sender address blank", [](auto& d) { d.meta.senderAddress = ""; }, "meta.senderAddress",
       "validation_required"},
      {"log data size negative", [](auto& d) { d.logs.maxDataSize = -1; }, "logs.maxDataSize",
       "validation_min_greater_equal_than_required"},
      {"log days beyond safe integer", [](auto& d) { d.logs.maxDays = 9007199254740992; }, "logs.maxDays",
       "validation_max_less_equal_than_required"},
      {"log level beyond safe integer", [](auto& d) { d.logs.minLevel = 9007199254740992; }, "logs.minLevel",
       "validation_max_less_equal_than_required"},
      {"smtp enabled without host",
       [](auto& d) {
         d.smtp.enabled = true;
         d.smtp.host = "";
       },
       "smtp.host", "validation_required"},
      {"smtp host invalid", [](auto& d) { d.smtp.host = "bad host!"; }, "smtp.host", "validation_is_host"},
      {"smtp enabled without port",
       [](auto& d) {
         // Port 0 counts as missing only while smtp is enabled; a negative port is rejected even
         // when smtp is disabled.
         d.smtp.enabled = true;
         d.smtp.port = 0;
       },
       "smtp.port", "validation_required"},
      {"smtp port negative", [](auto& d) { d.smtp.port = -1; }, "smtp.port",
       "validation_min_greater_equal_than_required"},
      {"smtp auth method", [](auto& d) { d.smtp.authMethod = "CRAM-MD5"; }, "smtp.authMethod",
       "validation_in_invalid"},
      {"smtp local name", [](auto& d) { d.smtp.localName = "-bad-"; }, "smtp.localName", "validation_is_host"},
      {"s3 endpoint invalid", [](auto& d) { d.s3.endpoint = "nope"; }, "s3.endpoint", "validation_is_url"},
      {"s3 enabled without endpoint", [](auto& d) { d.s3.enabled = true; }, "s3.endpoint", "validation_required"},
      {"s3 enabled without bucket", [](auto& d) { d.s3.enabled = true; }, "s3.bucket", "validation_required"},
      {"s3 enabled without secret", [](auto& d) { d.s3.enabled = true; }, "s3.secret", "validation_required"},
      {"backup s3 enabled without region", [](auto& d) { d.backups.s3.enabled = true; }, "backups.s3.region",
       "validation_required"},
      {"backup s3 enabled without access key", [](auto& d) { d.backups.s3.enabled = true; },
       "backups.s3.accessKey", "validation_required"},
      {"cron with four fields", [](auto& d) { d.backups.cron = "0 0 * *"; }, "backups.cron",
       "validation_invalid_cron"},
      {"cron with a double space", [](auto& d) { d.backups.cron = "0  0 * * *"; }, "backups.cron",
       "validation_invalid_cron"},
      {"cron minute out of range", [](auto& d) { d.backups.cron = "60 0 * * *"; }, "backups.cron",
       "validation_invalid_cron"},
      {"cron step on a single value", [](auto& d) { d.backups.cron = "5/2 * * * *"; }, "backups.cron",
       "validation_invalid_cron"},
      {"cron reversed range", [](auto& d) { d.backups.cron = "* 5-2 * * *"; }, "backups.cron",
       "validation_invalid_cron"},
      {"cron not a number", [](auto& d) { d.backups.cron = "* * * jan *"; }, "backups.cron",
       "validation_invalid_cron"},
      {"cron without anything to keep",
       [](auto& d) {
         // With a cron schedule set, cronMaxKeep 0 is missing; without a schedule, 0 is accepted,
         // as shown in AcceptedEdgeValues.
         d.backups.cron = "0 0 * * *";
         d.backups.cronMaxKeep = 0;
       },
       "backups.cronMaxKeep", "validation_required"},
      {"cron keeps a negative count", [](auto& d) { d.backups.cronMaxKeep = -1; }, "backups.cronMaxKeep",
       "validation_min_greater_equal_than_required"},
      {"batch enabled without max requests",
       [](auto& d) {
         d.batch.enabled = true;
         d.batch.maxRequests = 0;
       },
       "batch.maxRequests", "validation_required"},
      {"batch enabled without timeout",
       [](auto& d) {
         d.batch.enabled = true;
         d.batch.timeout = 0;
       },
       "batch.timeout", "validation_required"},
      {"batch body size negative", [](auto& d) { d.batch.maxBodySize = -1; }, "batch.maxBodySize",
       "validation_min_greater_equal_than_required"},
      {"rate limits enabled without rules",
       [](auto& d) {
         // The defaults carry four rules, so they are cleared to leave an enabled config with
         // nothing in it.
         d.rateLimits.enabled = true;
         d.rateLimits.rules.clear();
       },
       "rateLimits.rules", "validation_required"},
      {"rule for everyone then for guests",
       [](auto& d) {
         // An empty audience covers every client, so it collides with a @guest rule that has the
         // same label. The error is put on the later rule in either order.
         d.rateLimits.rules = {{"posts:create", "", 1, 1}, {"posts:create", "@guest", 1, 1}};
       },
       "rateLimits.rules.1.label", "validation_conflicting_rate_limit_rule"},
      {"rule for guests then for everyone",
       [](auto& d) {
         d.rateLimits.rules = {{"posts:create", "@guest", 1, 1}, {"posts:create", "", 1, 1}};
       },
       "rateLimits.rules.1.label", "validation_conflicting_rate_limit_rule"},
      {"duplicate rule", [](auto& d) { d.rateLimits.rules.push_back(d.rateLimits.rules[0]); },
       "rateLimits.rules.4.label", "validation_conflicting_rate_limit_rule"},
      {"rule label blank", [](auto& d) { d.rateLimits.rules[1].label = ""; }, "rateLimits.rules.1.label",
       "validation_required"},
      {"rule label format", [](auto& d) { d.rateLimits.rules[1].label = "posts create"; },
       "rateLimits.rules.1.label", "validation_match_invalid"},
      {"rule method without a path", [](auto& d) { d.rateLimits.rules[1].label = "GET api"; },
       "rateLimits.rules.1.label", "validation_match_invalid"},
      {"rule without max requests", [](auto& d) { d.rateLimits.rules[0].maxRequests = 0; },
       "rateLimits.rules.0.maxRequests", "validation_required"},
      {"rule with negative duration", [](auto& d) { d.rateLimits.rules[2].duration = -3; },
       "rateLimits.rules.2.duration", "validation_min_greater_equal_than_required"},
      {"rule audience", [](auto& d) { d.rateLimits.rules[3].audience = "@admin"; }, "rateLimits.rules.3.audience",
       "validation_in_invalid"},
  };
  for (const auto& c : cases) {
    SettingsData d;
    c.mutate(d);
    auto r = ValidateSettings(d);
    ASSERT_FALSE(r) << c.name;
    // HasKind tells a validation failure apart from, for example, an I/O error, and CodeAt then
    // reads its nested codes.
    EXPECT_TRUE(r.error().HasKind(ErrorKind::Validation)) << c.name;
    EXPECT_EQ(CodeAt(r.error(), c.path), c.code) << c.name;
  }
}

TEST(SettingsValidate, AcceptedEdgeValues) {
  struct Case {
    const char* name;
    std::function<void(SettingsData&)> mutate;
  };
  const std::vector<Case> cases = {
      {"everything set", [](auto& d) { d = AllSet(); }},
      {"ipv6 and subnets with empty entries",
       [](auto& d) {
         // An empty entry in an IP list is accepted; only a non-empty entry that is not a valid
         // address or subnet fails.
         d.superuserIPs = {"::1", "2001:db8::/32", "", "192.168.1.0/24"};
         d.rateLimits.excludedIPs = {"0.0.0.0/0"};
       }},
      {"one label for guests and for authenticated clients",
       [](auto& d) {
         // "@guest" and "@auth" are disjoint, so unlike an empty audience paired with "@guest"
         // they do not conflict.
         d.rateLimits.rules = {{"posts:create", "@guest", 1, 1}, {"posts:create", "@auth", 1, 1}};
       }},
      {"every label form",
       [](auto& d) {
         d.rateLimits.rules = {{"GET /api/x-y", "", 1, 1}, {"/api/a/", "", 1, 1}, {"posts:list", "", 1, 1},
                               {"*:delete", "", 1, 1},      {"word", "", 1, 1}};
       }},
      {"cron forms",
       [](auto& d) { d.backups.cron = "*/15 0-23/2 1,15 1-12 0-6"; }},
      {"cron macro", [](auto& d) { d.backups.cron = "@weekly"; }},
      {"single label host and trailing dot",
       [](auto& d) {
         d.smtp.host = "localhost";
         d.smtp.localName = "mail.example.org.";
       }},
      {"ip host", [](auto& d) { d.smtp.host = "10.1.2.3"; }},
      {"zero thresholds skip", [](auto& d) {
         d.backups.cronMaxKeep = 0;  // no cron: not required
         d.batch.maxRequests = 0;    // batch disabled: not required
         // Negative levels are accepted, while maxDataSize, port, cronMaxKeep, maxBodySize and
         // rule durations below zero are not.
         d.logs.minLevel = -8;
       }},
  };
  for (const auto& c : cases) {
    SettingsData d;
    c.mutate(d);
    auto r = ValidateSettings(d);
    // gtest only evaluates the streamed message when the check fails, so r.error() is read only on
    // a failed result.
    EXPECT_TRUE(r) << c.name << ": " << r.error().message();
  }
}

TEST(SettingsValidate, ConflictMessageNamesTheLabel) {
  SettingsData d;
  d.rateLimits.rules = {{"a:b", "", 1, 1}, {"a:b", "@auth", 1, 1}};
  auto r = ValidateSettings(d);
  ASSERT_FALSE(r);
  // Dereferences the chain without checks; the ASSERT_FALSE above and the known conflict path make
  // every step present.
  const auto* rules = r.error().payload<validation::Errors>()->Get("rateLimits")->nested()->Get("rules")->nested();
  const auto* fe = rules->Get("1")->nested()->Get("label")->field();
  ASSERT_NE(fe, nullptr);
  EXPECT_EQ(fe->Text(), "Rate limit rule configuration with label a:b already exists or conflicts with another rule.");
  // Only the later of the two conflicting rules carries an error; the first one stays clean.
  EXPECT_FALSE(rules->Has("0"));
}

// ---------------------------------------------------------------- rate-limit lookup

TEST(RateLimits, FindRuleByLabelsAndAudience) {
  RateLimitsConfig defaults;
  RateLimitsConfig custom;
  // Order matters: "/api/" comes before "/api/posts/", and the two "users:auth" rules differ only
  // in audience.
  custom.rules = {
      {"/api/", "@guest", 10, 1}, {"/api/posts/", "", 10, 2}, {"users:auth", "@auth", 10, 3},
      {"users:auth", "@guest", 10, 4}, {"GET /api/x", "", 10, 5},
  };
  struct Case {
    const RateLimitsConfig* config;
    std::vector<std::string> labels;
    std::vector<std::string> audiences;
    // wantMax is the maxRequests of the expected rule and tells apart rules that share a label.
    std::optional<std::string> wantLabel;  // nullopt: no match
    int64_t wantMax = 0;
  };
  // As the cases show, an empty audience list accepts any rule's audience, while a non-empty list
  // must contain the rule's own audience, including "" for rules meant for everyone. "/api/" also
  // covers "/api" and "/api/x" but not "/apix". Among prefix rules, "/api/posts/1" picks "/api/",
  // which comes first in rule order, not the longer "/api/posts/".
  const std::vector<Case> cases = {
      {&defaults, {"users:auth", "*:auth"}, {}, "*:auth", 2},
      {&defaults, {"/api/collections/x/records"}, {}, "/api/", 300},
      {&defaults, {"/api"}, {}, "/api/", 300},
      {&defaults, {"/api/batch", "/api/"}, {}, "/api/batch", 3},
      {&defaults, {"posts:list"}, {}, std::nullopt},
      {&defaults, {"/apix"}, {}, std::nullopt},
      // exact labels beat prefixes, the first search label beats later ones
      {&custom, {"/api/posts/"}, {}, "/api/posts/", 2},
      {&custom, {"/api/posts/1"}, {}, "/api/", 1},
      {&custom, {"/api/posts/1"}, {"@auth"}, std::nullopt},  // audiences must name the rule's own
      {&custom, {"/api/posts/1"}, {"@auth", ""}, "/api/posts/", 2},
      {&custom, {"users:auth"}, {"@guest"}, "users:auth", 4},
      {&custom, {"users:auth"}, {}, "users:auth", 3},
      {&custom, {"users:auth"}, {"@nobody"}, std::nullopt},
      {&custom, {"GET /api/x", "/api/x"}, {}, "GET /api/x", 5},
      // prefix rules also cover later search labels
      {&custom, {"nomatch", "/api/posts/1"}, {}, "/api/", 1},
  };
  for (const auto& c : cases) {
    auto found = c.config->FindRateLimitRule(c.labels, c.audiences);
    // The first search label identifies the case in the failure output.
    std::string label0 = c.labels.front();
    if (!c.wantLabel) {
      EXPECT_FALSE(found) << label0 << " found " << (found ? found->label : "");
      continue;
    }
    ASSERT_TRUE(found) << label0;
    EXPECT_EQ(found->label, *c.wantLabel) << label0;
    EXPECT_EQ(found->maxRequests, c.wantMax) << label0;
  }
}

TEST(RateLimits, RuleTextAndWindow) {
  RateLimitRule r{"*:auth", "@guest", 3, 2};
  // Serialized in the same key order as the rules in the document's JSON form.
  EXPECT_EQ(r.String(), R"({"label":"*:auth","audience":"@guest","duration":3,"maxRequests":2})");
  EXPECT_EQ(r.DurationTime(), std::chrono::seconds(3));
}

// ---------------------------------------------------------------- masking, clone, merge

TEST(SettingsMask, ReadBackFormLeavesSecretsOut) {
  Settings s;
  // Assign loads every value, including the three secrets "smtp-pass", "bsecret" and "fsecret".
  s.Assign(AllSet());
  const std::string text = s.String();
  for (const char* secret : {"smtp-pass", "bsecret", "fsecret"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  }
  // The masked form drops the secret keys entirely rather than blanking them, so a client cannot
  // tell an empty secret from a hidden one.
  auto masked = s.ToJSON();
  EXPECT_FALSE(masked.at("smtp").as_object().contains("password"));
  EXPECT_FALSE(masked.at("s3").as_object().contains("secret"));
  EXPECT_FALSE(masked.at("backups").as_object().at("s3").as_object().contains("secret"));
  EXPECT_EQ(masked.at("smtp").as_object().at("username").as_string(), "mailer");  // not a secret

  // Masking works on a copy: the document keeps its secrets.
  EXPECT_EQ(s.smtp.password, "smtp-pass");
  auto full = s.ExportWithSecrets();
  EXPECT_EQ(full.at("smtp").as_object().at("password").as_string(), "smtp-pass");
  EXPECT_EQ(full.at("backups").as_object().at("s3").as_object().at("secret").as_string(), "bsecret");
}

TEST(SettingsMerge, BindingARequestKeepsUnsentSecrets) {
  Settings live;
  live.Assign(AllSet());

  // A client that round-trips the masked document, changing one value.
  auto body = live.ToJSON();
  body["meta"].as_object()["appName"] = "Edited";
  // The clone is edited, and the checks below show the live document keeps its own values.
  auto update = live.Clone();
  ASSERT_TRUE(update->MergeJSON(body));
  EXPECT_EQ(update->meta.appName, "Edited");
  EXPECT_EQ(update->smtp.password, "smtp-pass");
  EXPECT_EQ(update->s3.secret, "fsecret");
  EXPECT_EQ(update->backups.s3.secret, "bsecret");
  EXPECT_EQ(live.meta.appName, "Demo") << "the clone is independent";

  // Sending a secret replaces it.
  ASSERT_TRUE(update->MergeJSON(R"({"smtp": {"password": "new-pass"}})"));
  EXPECT_EQ(update->smtp.password, "new-pass");
  // A top-level array is rejected just like text that is not JSON.
  EXPECT_FALSE(update->MergeJSON("[1, 2]"));
  EXPECT_FALSE(update->MergeJSON("{not json"));
}

TEST(SettingsMerge, MergeCopiesEverythingButEmptySecrets) {
  Settings target;
  target.Assign(AllSet());
  // Marks the target as stored, so the check below can show that Merge leaves that state alone.
  target.MarkAsNotNew();

  Settings source;  // defaults: every secret empty, default rules
  source.meta.appName = "From source";
  source.trustedProxy.headers = {"CF-Connecting-IP"};
  // Every value is copied from the source, including the four default rules that replace the
  // single AllSet rule, except secrets that are empty in the source.
  ASSERT_TRUE(target.Merge(source));

  SettingsData want = source.Snapshot();
  want.smtp.password = "smtp-pass";
  want.s3.secret = "fsecret";
  want.backups.s3.secret = "bsecret";
  EXPECT_EQ(target.Snapshot(), want);
  EXPECT_FALSE(target.IsNew()) << "merging changes values, not the stored state";

  // A non-empty secret in the source does overwrite the target's secret.
  source.smtp.password = "other";
  ASSERT_TRUE(target.Merge(source));
  EXPECT_EQ(target.smtp.password, "other");
  ASSERT_TRUE(target.Merge(target));  // merging into itself is a no-op
  EXPECT_EQ(target.smtp.password, "other");
}

TEST(SettingsClone, DeepCopyWithTheNewFlag) {
  Settings s;
  s.Assign(AllSet());
  auto fresh = s.Clone();
  // The new flag is copied: a clone of a new document is new, and a clone of a stored one is not.
  EXPECT_TRUE(fresh->IsNew());
  s.MarkAsNotNew();
  auto c = s.Clone();
  EXPECT_FALSE(c->IsNew());
  EXPECT_EQ(c->Snapshot(), AllSet());
  // Changing the clone's vectors leaves the original untouched, which shows the copy is deep.
  c->rateLimits.rules[0].label = "changed:label";
  c->superuserIPs.push_back("1.2.3.4");
  EXPECT_EQ(s.Snapshot(), AllSet());
}

// ---------------------------------------------------------------- stored value

TEST(SettingsLoad, PlainOrSealedValues) {
  const std::string env = "KF_SETTINGS_TEST_KEY_LOAD";
  // 32 characters give a 32-byte key, the size AES-256 takes.
  const std::string key = "0123456789abcdef0123456789abcdef";
  // Sealed by an independent AES-256-GCM implementation: base64 of the
  // nonce, the ciphertext and the tag.
  const std::string foreign = "yv66vvrO263eyviIWATGsrgwQiUYBHbCyfB8NxeH/r2MkbZvWvAurAL6FCpLUwtPgkSDaFOwiMU=";

  struct Case {
    const char* name;
    std::string value;
    std::optional<std::string> envValue;  // nullopt: variable unset
    // "Known" is the appName sealed inside `foreign`; the other cases test only failures or plain
    // JSON.
    std::string wantAppName;              // empty: loading fails
    std::string wantError;
  };
  // A value that is valid JSON is read as it is, whether or not a key is set. Anything else is
  // treated as sealed base64 and needs the key. An empty variable is treated the same as an unset
  // one.
  const std::vector<Case> cases = {
      {"plain json without a key", R"({"meta":{"appName":"Plain"}})", std::nullopt, "Plain", ""},
      {"plain json with a key", R"({"meta":{"appName":"Plain"}})", key, "Plain", ""},
      {"sealed elsewhere", foreign, key, "Known", ""},
      {"sealed without a key", foreign, std::nullopt, "",
       "invalid settings db data or missing encryption key \"KF_SETTINGS_TEST_KEY_LOAD\""},
      {"sealed with an empty key", foreign, std::string(), "",
       "invalid settings db data or missing encryption key \"KF_SETTINGS_TEST_KEY_LOAD\""},
      {"sealed with another key", foreign, std::string("fedcba9876543210fedcba9876543210"), "",
       "message authentication failed"},
      {"sealed text damaged", foreign.substr(0, foreign.size() - 8) + "AAAAAAA=", key, "",
       "message authentication failed"},
      {"neither json nor base64", "{broken", key, "", "illegal base64 data"},
  };
  for (const auto& c : cases) {
    // The guard is created only when a value is wanted and is destroyed at the end of each
    // iteration, so the next case starts with the variable unset.
    std::optional<EnvGuard> guard;
    if (c.envValue) guard.emplace(env, *c.envValue);
    Settings s;
    auto r = LoadSettingsValue(s, c.value, env);
    if (c.wantAppName.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().message().find(c.wantError), std::string::npos) << c.name << ": " << r.error().message();
      // A failed load must leave the target new and at its defaults, so a caller can keep using
      // it.
      EXPECT_TRUE(s.IsNew()) << c.name;
      EXPECT_EQ(s.Snapshot(), SettingsData()) << c.name << ": a failed load changes nothing";
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(s.meta.appName, c.wantAppName) << c.name;
    // Only appName is in the value; senderName keeps its default, so a load merges into the
    // document rather than replacing it.
    EXPECT_EQ(s.meta.senderName, "Support") << c.name << ": absent keys keep their defaults";
    // A successful load marks the document as stored.
    EXPECT_FALSE(s.IsNew()) << c.name;
  }
}

// ---------------------------------------------------------------- storage

TEST(SettingsStorage, FirstBootstrapWritesTheDefaultsAndAReloadReadsThemBack) {
  TestApp app;
  auto row = StoredRow(*app);
  EXPECT_EQ(row.Text("id"), "settings");
  EXPECT_FALSE(row.Text("created").empty());
  // On the first write both timestamps are set together.
  EXPECT_EQ(row.Text("created"), row.Text("updated"));
  // With no encryption variable configured, the row holds plain JSON equal to the defaults with
  // secrets.
  EXPECT_EQ(row.Text("value"), json::Serialize(Settings().ExportWithSecrets())) << "plain JSON without a key";
  EXPECT_FALSE(app->Settings().IsNew());

  // A change made to the row by someone else shows after a reload; keys
  // the row lacks keep their values.
  ASSERT_TRUE(app->NonconcurrentDB()
                  .NewQuery(R"(UPDATE _params SET value = '{"meta":{"appName":"Outside"}}' WHERE id = 'settings')")
                  .Execute());
  ASSERT_TRUE(app->ReloadSettings());
  EXPECT_EQ(app->Settings().meta.appName, "Outside");
  EXPECT_EQ(app->Settings().meta.senderName, "Support");

  // Without the row the defaults are written again, with a fresh created.
  ASSERT_TRUE(app->NonconcurrentDB().NewQuery("DELETE FROM _params").Execute());
  ASSERT_TRUE(app->ReloadSettings());
  EXPECT_FALSE(StoredRow(*app).Text("created").empty());
}

TEST(SettingsStorage, SavingACloneUpdatesTheRowAndTheLiveDocument) {
  TestApp app;
  Settings& live = app->Settings();
  auto created = StoredRow(*app).Text("created");
  int reloads = 0;
  // The handler has to call e.Next() so the rest of the reload chain, including any later
  // handlers, still runs.
  app->OnSettingsReload().BindFunc([&](SettingsReloadEvent& e) {
    ++reloads;
    return e.Next();
  });

  auto edit = live.Clone();
  edit->meta.appName = "Saved";
  edit->smtp.password = "kept-secret";
  // A save validates the clone, writes the row, and then reloads the live document, which fires
  // the event exactly once.
  ASSERT_TRUE(app->Save(*edit));

  EXPECT_EQ(reloads, 1);
  // The live object is updated in place, so references held elsewhere, like `live` here, see the
  // saved values.
  EXPECT_EQ(&app->Settings(), &live) << "the live document is never replaced";
  EXPECT_EQ(live.meta.appName, "Saved");
  EXPECT_EQ(live.smtp.password, "kept-secret");
  auto row = StoredRow(*app);
  // An update keeps the original created time; only the first insert sets it.
  EXPECT_EQ(row.Text("created"), created) << "created is written only once";
  auto stored = json::Parse(row.Text("value"));
  ASSERT_TRUE(stored);
  // Secrets are masked in the read-back form but stored in full in the row.
  EXPECT_EQ(stored->at("smtp").at("password").as_string(), "kept-secret") << "the row keeps secrets";
}

TEST(SettingsStorage, AFailedSaveLeavesRowAndLiveDocumentUnchanged) {
  TestApp app;
  Settings& live = app->Settings();
  auto edit = live.Clone();
  edit->meta.appName = "Before";
  ASSERT_TRUE(app->Save(*edit));
  const std::string row = StoredValue(*app);
  const SettingsData before = live.Snapshot();

  // A refused clone.
  auto bad = live.Clone();
  bad->meta.appName = "";
  // Two problems at once: both are reported in one error, found by separate paths below.
  bad->rateLimits.rules.push_back(bad->rateLimits.rules[0]);
  auto r = app->Save(*bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeAt(r.error(), "meta.appName"), "validation_required");
  EXPECT_EQ(CodeAt(r.error(), "rateLimits.rules.4.label"), "validation_conflicting_rate_limit_rule");
  // A refused save writes nothing and leaves the live document as it was.
  EXPECT_EQ(StoredValue(*app), row);
  EXPECT_EQ(live.Snapshot(), before);

  // The live document edited in place and refused: memory goes back to the row.
  live.meta.appURL = "not a url";
  auto r2 = app->Save(live);
  ASSERT_FALSE(r2);
  EXPECT_EQ(CodeAt(r2.error(), "meta.appURL"), "validation_is_url");
  EXPECT_EQ(StoredValue(*app), row);
  EXPECT_EQ(live.Snapshot(), before);
}

TEST(SettingsStorage, TheRowCannotBeDeleted) {
  TestApp app;
  auto r = app->Delete(app->Settings());
  ASSERT_FALSE(r);
  // Deleting the settings document is refused with a fixed message, and the row remains.
  EXPECT_EQ(r.error().message(), "the app params settings cannot be deleted");
  EXPECT_FALSE(StoredValue(*app).empty());
}

TEST(SettingsStorage, EncryptedRowSurvivesARestartWithTheSameKey) {
  const std::string env = "KF_SETTINGS_TEST_KEY_A";
  // Declared before the app so it is destroyed after it, keeping the variable set while the app
  // shuts down.
  EnvGuard key(env, "0123456789abcdef0123456789abcdef");
  BaseAppConfig cfg;
  cfg.EncryptionEnv = env;
  TestApp app(cfg);

  auto edit = app->Settings().Clone();
  edit->smtp.password = "very-secret";
  edit->meta.appName = "Sealed";
  ASSERT_TRUE(app->Save(*edit));

  const std::string value = StoredValue(*app);
  // With a key configured, the row holds sealed text, not JSON, and the secret does not appear in
  // it.
  EXPECT_FALSE(json::IsValid(value)) << "stored sealed, not as JSON";
  EXPECT_EQ(value.find("very-secret"), std::string::npos);
  auto opened = security::Decrypt(value, "0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(opened);
  // Opening the sealed text gives back exactly the serialized export with secrets of the saved
  // clone.
  EXPECT_EQ(*opened, json::Serialize(edit->ExportWithSecrets()));

  Result<> boot;
  auto again = Reopen(app, env, &boot);
  ASSERT_TRUE(boot) << boot.error().message();
  EXPECT_EQ(again->Settings().meta.appName, "Sealed");
  EXPECT_EQ(again->Settings().smtp.password, "very-secret");
  // Comparing the stored text shows that bootstrap only reads the row and does not write it back.
  EXPECT_EQ(StoredValue(*again), value) << "loading does not rewrite the row";
  (void)again->ClearBootstrap();
}

TEST(SettingsStorage, MissingOrWrongKeyFailsTheBootstrapAndLeavesTheRow) {
  const std::string env = "KF_SETTINGS_TEST_KEY_B";
  std::string value;
  // Held in a unique_ptr so each case can unset the variable or set it to another value.
  auto withKey = std::make_unique<EnvGuard>(env, "0123456789abcdef0123456789abcdef");
  BaseAppConfig cfg;
  cfg.EncryptionEnv = env;
  TestApp app(cfg);
  value = StoredValue(*app);
  // The first app had the key, so its default row was written sealed.
  ASSERT_FALSE(json::IsValid(value));

  struct Case {
    const char* name;
    std::optional<std::string> key;  // nullopt: variable unset
    std::string wantError;
  };
  const std::vector<Case> cases = {
      {"missing key", std::nullopt,
       "invalid settings db data or missing encryption key \"KF_SETTINGS_TEST_KEY_B\""},
      {"wrong key", std::string("fedcba9876543210fedcba9876543210"), "authentication failed"},
      {"key of a bad size", std::string("too-short"), "invalid key size 9"},
  };
  for (const auto& c : cases) {
    withKey.reset();
    if (c.key) withKey = std::make_unique<EnvGuard>(env, *c.key);
    Result<> boot;
    // Each reopen starts from the same sealed row, and its bootstrap must fail with the named
    // error.
    auto other = Reopen(app, env, &boot);
    ASSERT_FALSE(boot) << c.name;
    EXPECT_NE(boot.error().message().find(c.wantError), std::string::npos) << c.name << ": " << boot.error().message();
    // The first app still reads the row, which a failed bootstrap must leave exactly as it was.
    EXPECT_EQ(StoredValue(*app), value) << c.name;
    (void)other->ClearBootstrap();
  }
  // Removes the variable explicitly once the cases are done.
  withKey.reset();
}

TEST(SettingsStorage, PlainRowStillLoadsWithAKeyAndTheNextSaveSealsIt) {
  TestApp plain;  // no key: plain JSON row
  auto edit = plain->Settings().Clone();
  edit->meta.appName = "Was plain";
  ASSERT_TRUE(plain->Save(*edit));
  ASSERT_TRUE(json::IsValid(StoredValue(*plain)));
  ASSERT_TRUE(plain->ClearBootstrap());  // so it does not follow the other app's saves

  const std::string env = "KF_SETTINGS_TEST_KEY_C";
  EnvGuard key(env, "0123456789abcdef0123456789abcdef");
  Result<> boot;
  // The row is plain JSON, and it still loads even though a key is now set.
  auto sealed = Reopen(plain, env, &boot);
  ASSERT_TRUE(boot) << boot.error().message();
  EXPECT_EQ(sealed->Settings().meta.appName, "Was plain");

  // Saving an unchanged clone is enough to rewrite the row, now sealed with the key.
  ASSERT_TRUE(sealed->Save(*sealed->Settings().Clone()));
  const std::string value = StoredValue(*sealed);
  EXPECT_FALSE(json::IsValid(value));
  auto opened = security::Decrypt(value, "0123456789abcdef0123456789abcdef");
  ASSERT_TRUE(opened);
  // The sealed row still holds the value that was first saved as plain JSON.
  EXPECT_NE(opened->find("Was plain"), std::string::npos);
  (void)sealed->ClearBootstrap();
}

TEST(SettingsStorage, CollectionRenameCarriesRateLimitLabels) {
  TestApp app;
  auto posts = NewBaseCollection("posts");
  ASSERT_TRUE(app->Save(*posts));
  // The collection cache is reloaded after the insert, and this step must succeed before the
  // settings refer to the collection.
  ASSERT_TRUE(app->ReloadCachedCollections());

  auto edit = app->Settings().Clone();
  // Only "posts:create" names the collection by its exact name. "*:create" is a wildcard,
  // "/api/posts" is a path label, and "postsx:list" merely starts with the same letters.
  edit->rateLimits.rules = {{"posts:create", "", 1, 1}, {"*:create", "", 1, 1}, {"/api/posts", "", 1, 1},
                            {"postsx:list", "", 1, 1}};
  ASSERT_TRUE(app->Save(*edit));

  auto renamed = posts->Clone();
  renamed->name = "articles";
  // Renaming the collection rewrites matching rule labels in both the live settings and the stored
  // row.
  auto r = app->Save(*renamed);
  ASSERT_TRUE(r) << r.error().message();

  std::vector<std::string> labels;
  for (const auto& rule : app->Settings().rateLimits.rules) labels.push_back(rule.label);
  // Only the exact "posts:" collection prefix is renamed; the path label and "postsx" stay as they
  // were.
  EXPECT_EQ(labels, (std::vector<std::string>{"articles:create", "*:create", "/api/posts", "postsx:list"}));
  auto stored = json::Parse(StoredValue(*app));
  ASSERT_TRUE(stored);
  // Checks the stored row too, so the renamed label has been saved and is not just held in memory.
  EXPECT_EQ(stored->at("rateLimits").at("rules").at(0).at("label").as_string(), "articles:create");
}

}  // namespace
