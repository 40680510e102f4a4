/*
 * Validates a collection before it is written and gathers every problem into one set of errors
 * keyed by property name. ValidateCollection first prepares the input: a missing original becomes
 * a blank collection of the same type, a new collection's generated id is settled, and a view's
 * fields are rebuilt from its query. Validator::Run then runs one check per property against the
 * collection and its original; each check stops at its first failure, while auth and view options
 * add their own nested keys. Several checks query the database for ids, names, tables and index
 * names, and rules and view queries are compiled or dry-run through the app.
 */
#include "tw/core/collection_validate.h"

#include <algorithm>
#include <set>

#include <re2/re2.h>

#include "tw/core/app.h"
#include "tw/core/field_bool.h"
#include "tw/core/field_email.h"
#include "tw/core/field_password.h"
#include "tw/core/field_text.h"
#include "tw/core/record_field_resolver.h"
#include "tw/core/record_field_resolver_runner.h"
#include "tw/core/request_info.h"
#include "tw/tools/dbutils/index.h"
#include "tw/tools/types/quote.h"
#include "tw/tools/validation/rules.h"

namespace tw::core {

namespace {

using validation::Check;
using validation::Entry;
using validation::Errors;
using validation::FieldError;
using validation::Params;

using MaybeEntry = std::optional<Entry>;

// Builds a FieldError. The params supply the values named by the message's {{.x}} placeholders.
FieldError Err(std::string code, std::string message, Params params = {}) {
  return FieldError{std::move(code), std::move(message), std::move(params)};
}

// Compares byte by byte, ignoring letter case. The four-iterator std::equal makes strings of
// different lengths never match.
bool EqualFold(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
  });
}

std::string LowerAscii(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Counts bytes that are not UTF-8 continuation bytes (10xxxxxx), so "é" (two bytes) counts as one.
// The Length checks therefore limit characters, not bytes.
size_t CountChars(std::string_view s) {
  return static_cast<size_t>(std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

// The first `n` characters (not bytes) of `s`.
std::string_view FirstChars(std::string_view s, size_t n) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // The cut falls at the lead byte of character n+1. For "héllo" with n = 2, 'h' counts 0, 'é'
    // counts 1 and its second byte is skipped, and 'l' hits 2, which returns "hé".
    if ((s[i] & 0xC0) != 0x80 && chars++ == n) return s.substr(0, i);
  }
  return s;
}

// The first failing check, or nothing.
MaybeEntry First(std::initializer_list<std::function<MaybeEntry()>> checks) {
  // Stops at the first check that reports anything. Lambdas are called only when reached, so
  // database queries placed in them run only after the cheaper checks have passed. Checks wrapped
  // with Is() were already computed when the list was built.
  for (const auto& check : checks) {
    if (auto e = check()) return e;
  }
  return std::nullopt;
}

// Wraps a ready Check for First().
std::function<MaybeEntry()> Is(Check c) {
  return [c = std::move(c)]() -> MaybeEntry {
    if (c) return Entry(*c);
    return std::nullopt;
  };
}

// A failed Result as an entry: its validation errors, or the error itself.
Entry EntryOf(const Error& err) {
  // A validation map keeps its structure and a single field error stays a field error; anything
  // else is carried as the plain error.
  if (auto* errs = err.payload<Errors>()) return Entry(*errs);
  if (auto* fe = err.payload<FieldError>()) return Entry(*fe);
  return Entry(err);
}

// Compiles a non-empty rule against the collection (hidden fields allowed,
// at most 200 expressions) and returns the compiler's error text. An empty
// request stands in for the real one, so @request paths resolve (to NULL).
std::optional<std::string> RuleCompileError(App& app, const Collection& collection, std::string_view rule) {
  // The resolver only reads the collection, which outlives it.
  CollectionPtr c(std::shared_ptr<Collection>(), const_cast<Collection*>(&collection));
  // An empty request, so @request paths in a rule resolve without a real request.
  RequestInfo info;
  RecordFieldResolver resolver(app, c, &info, true);
  auto expr = BuildResolverFilter(rule, resolver);
  if (!expr) return expr.error().message();
  return std::nullopt;
}

// The provider keys the OAuth2 sign-in knows.
bool IsKnownOAuth2Provider(std::string_view name) {
  // std::less<> makes the set transparent, so contains() takes the string_view without allocating.
  static const std::set<std::string, std::less<>> kProviders = {
      "apple",    "bitbucket", "box",      "discord", "facebook",   "gitea",     "gitee",   "github",
      "gitlab",   "google",    "instagram2", "kakao", "lark",       "linear",    "livechat", "mailcow",
      "microsoft", "monday",   "notion",   "oidc",    "oidc2",      "oidc3",     "patreon", "planningcenter",
      "spotify",  "strava",    "trakt",    "twitch",  "twitter",    "vk",        "wakatime", "yandex",
  };
  return kProviders.contains(name);
}

// Holds references only. The collection is non-const because CheckAuthOptions removes duplicate
// identity fields from it in place.
class Validator {
 public:
  Validator(const Context& ctx, App& app, Collection& c, const Collection& old)
      : ctx_(ctx), app_(app), c_(c), old_(old) {}

  // Each property key gets at most one entry. Auth and view options merge their own top-level
  // keys, and only one of the two runs, chosen by type.
  Errors Run() {
    Errors errs;
    auto put = [&](const char* key, MaybeEntry e) {
      if (e) errs.Set(key, std::move(*e));
    };
    put("id", CheckId());
    put("system", CheckSystem());
    put("type", CheckType());
    put("name", CheckName());
    put("fields", CheckFields());
    put("listRule", CheckRuleKey(c_.listRule, old_.listRule, false));
    put("viewRule", CheckRuleKey(c_.viewRule, old_.viewRule, false));
    put("createRule", CheckRuleKey(c_.createRule, old_.createRule, true));
    put("updateRule", CheckRuleKey(c_.updateRule, old_.updateRule, true));
    put("deleteRule", CheckRuleKey(c_.deleteRule, old_.deleteRule, true));
    put("indexes", CheckIndexes());
    if (c_.IsAuth()) {
      errs.Merge(CheckAuthOptions());
    } else if (c_.IsView()) {
      errs.Merge(CheckViewOptions());
    }
    return errs;
  }

 private:
  // With no original given, old_ is a blank collection, so IsNew() is true and every "cannot
  // change" check is skipped for new collections.
  bool Stored() const { return !old_.IsNew(); }

  // ---- id, system, type, name

  MaybeEntry CheckId() {
    static const re2::RE2 kIdPattern(R"(^\w+$)");
    const std::string& id = c_.id;
    // A stored collection's id must stay as it was. Only a new id is checked for length, pattern
    // and whether it is free.
    if (Stored()) {
      return First({Is(id == old_.id ? Check() : Err("validation_values_mismatch", "Values don't match."))});
    }
    return First({
        Is(validation::Length(CountChars(id), 1, 100)),
        Is(validation::Match(id, kIdPattern)),
        [&]() -> MaybeEntry {
          if (id.empty()) return std::nullopt;
          auto found = app_.ConcurrentDB()
                           .Select({"id"})
                           .From(kCollectionsTable)
                           .AndWhere(db::HashExp({{"id", id}}))
                           .Limit(1)
                           .Scalar();
          // A found row, or any failure other than "no rows", reports the id as invalid or
          // existing.
          if (found || !found.error().Is(db::ErrNoRows())) {
            return Entry(Err("validation_invalid_or_existing_id", "The model id is invalid or already exists."));
          }
          return std::nullopt;
        },
    });
  }

  MaybeEntry CheckSystem() {
    if (Stored() && c_.system != old_.system) {
      return Entry(Err("validation_collection_system_flag_change", "System collection state cannot be changed."));
    }
    return std::nullopt;
  }

  // Required, then one of base, auth or view, then unchanged for a stored collection; only the
  // first failure is kept.
  MaybeEntry CheckType() {
    return First({
        Is(validation::Required(c_.type.empty())),
        Is(validation::In(c_.type, {kCollectionTypeBase, kCollectionTypeAuth, kCollectionTypeView})),
        Is(Stored() && c_.type != old_.type
               ? Check(Err("validation_collection_type_change", "Collection type cannot be changed."))
               : Check()),
    });
  }

  MaybeEntry CheckName() {
    static const re2::RE2 kNamePattern(R"(^\w+$)");
    const std::string& name = c_.name;
    // Checks run in this order: required, 1–255 characters, no "_via_" in any letter case, word
    // characters only, a system collection's name unchanged, then uniqueness. The uniqueness
    // lambda, with its queries, runs only if the rest pass.
    return First({
        Is(validation::Required(name.empty())),
        Is(validation::Length(CountChars(name), 1, 255)),
        Is(LowerAscii(name).find("_via_") != std::string::npos
               ? Check(Err("validation_found_via", "The value cannot contain \"_via_\"."))
               : Check()),
        Is(validation::Match(name, kNamePattern)),
        Is(Stored() && old_.system && name != old_.name
               ? Check(Err("validation_collection_system_name_change", "System collection name cannot be changed."))
               : Check()),
        [&] { return CheckUniqueName(); },
    });
  }

  MaybeEntry CheckUniqueName() {
    const std::string& name = c_.name;
    std::vector<std::string> self;
    // A stored collection excludes itself, so keeping its own name is not a clash.
    if (Stored()) self.push_back(old_.id);
    if (!app_.IsCollectionNameUnique(name, self)) {
      return Entry(Err("validation_collection_name_exists", "Collection name must be unique (case insensitive)."));
    }

    // A name equal to another collection's id is also rejected; for a stored collection, its own
    // id is excluded.
    auto q = app_.CollectionQuery().Select({"(1)"}).AndWhere(db::HashExp({{"id", name}})).Limit(1);
    if (Stored()) q.AndWhere(db::NotIn("id", {db::Value(old_.id)}));
    if (q.Scalar()) {
      return Entry(
          Err("validation_collection_name_id_duplicate", "The name must not match an existing collection id."));
    }

    // Table names are case-insensitive, so a change of letter case only
    // still names the collection's own table.
    if (!EqualFold(name, old_.name) && app_.HasTable(name)) {
      return Entry(
          Err("validation_collection_name_invalid", "The name shouldn't match with an existing internal table."));
    }
    return std::nullopt;
  }

  // ---- fields

  MaybeEntry CheckFields() {
    // A view's fields come from its query, so the system-field and type-change checks apply only
    // to base and auth collections.
    bool notView = !c_.IsView();
    return First({
        [&] { return CheckFieldDuplicates(); },
        [&] { return CheckMinFields(); },
        [&] { return notView ? CheckNoSystemFieldsChange() : std::nullopt; },
        [&] { return notView ? CheckNoFieldTypeChange() : std::nullopt; },
        [&] { return c_.IsAuth() ? CheckReservedAuthFieldNames() : std::nullopt; },
        [&] { return CheckFieldSettings(); },
    });
  }

  // Compares each field with every earlier one and reports only the later field of the first pair
  // found. For fields id, Title, title, the error sits under "2" → "name".
  MaybeEntry CheckFieldDuplicates() {
    const auto& fields = c_.fields;
    for (size_t j = 0; j < fields.size(); ++j) {
      for (size_t i = 0; i < j; ++i) {
        if (fields[i]->GetId() == fields[j]->GetId()) {
          return Entry(Errors{{std::to_string(j),
                               Errors{{"id", Err("validation_duplicated_field_id",
                                                 "Duplicated or invalid field id " + types::Quote(fields[j]->GetId()))}}}});
        }
        if (EqualFold(fields[i]->GetName(), fields[j]->GetName())) {
          return Entry(Errors{{std::to_string(j),
                               Errors{{"name", Err("validation_duplicated_field_name",
                                                   "Duplicated or invalid field name {{.fieldName}}",
                                                   {{"fieldName", fields[j]->GetName()}})}}}});
        }
      }
    }
    return std::nullopt;
  }

  MaybeEntry CheckMinFields() {
    const auto& fields = c_.fields;
    if (fields.empty()) return Entry(validation::ErrRequired());

    // Every collection needs an "id" field that is a text field marked as primary key.
    auto id = std::dynamic_pointer_cast<TextField>(fields.GetByName("id"));
    if (!id || !id->primaryKey) {
      return Entry(Err("validation_missing_primary_key", "Missing or invalid \"id\" PK field."));
    }
    if (!c_.IsAuth()) return std::nullopt;

    auto mustBeSystemAndHidden = [](const char* name) {
      return Entry(Errors{{name, Err("validation_must_be_system_and_hidden",
                                     "The field must be marked as \"System\" and \"Hidden\".")}});
    };
    auto mustBeSystem = [](const char* name) {
      return Entry(Errors{{name, Err("validation_must_be_system", "The field must be marked as \"System\".")}});
    };

    // An auth collection also needs password and tokenKey (system and hidden) and email,
    // emailVisibility and verified (system). Only the first missing or wrongly flagged one is
    // reported.
    auto password = std::dynamic_pointer_cast<PasswordField>(fields.GetByName("password"));
    if (!password) return Entry(Err("validation_missing_password_field", "System \"password\" field is required."));
    if (!password->GetSystem() || !password->GetHidden()) return mustBeSystemAndHidden("password");

    auto tokenKey = std::dynamic_pointer_cast<TextField>(fields.GetByName("tokenKey"));
    if (!tokenKey) return Entry(Err("validation_missing_tokenKey_field", "System \"tokenKey\" field is required."));
    if (!tokenKey->GetSystem() || !tokenKey->GetHidden()) return mustBeSystemAndHidden("tokenKey");

    auto email = std::dynamic_pointer_cast<EmailField>(fields.GetByName("email"));
    if (!email) return Entry(Err("validation_missing_email_field", "System \"email\" field is required."));
    if (!email->GetSystem()) return mustBeSystem("email");

    auto visibility = std::dynamic_pointer_cast<BoolField>(fields.GetByName("emailVisibility"));
    if (!visibility) {
      return Entry(Err("validation_missing_emailVisibility_field", "System \"emailVisibility\" field is required."));
    }
    if (!visibility->GetSystem()) return mustBeSystem("emailVisibility");

    auto verified = std::dynamic_pointer_cast<BoolField>(fields.GetByName("verified"));
    if (!verified) return Entry(Err("validation_missing_verified_field", "System \"verified\" field is required."));
    if (!verified->GetSystem()) return mustBeSystem("verified");
    return std::nullopt;
  }

  MaybeEntry CheckNoSystemFieldsChange() {
    if (!Stored()) return std::nullopt;
    // Only fields that were system fields in the stored collection are checked; each is looked up
    // by id, so deleting it or renaming it both fail.
    for (const auto& oldField : old_.fields) {
      if (!oldField->GetSystem()) continue;
      auto f = c_.fields.GetById(oldField->GetId());
      if (!f || f->GetName() != oldField->GetName()) {
        return Entry(Err("validation_system_field_change", "System fields cannot be deleted or renamed."));
      }
    }
    return std::nullopt;
  }

  MaybeEntry CheckNoFieldTypeChange() {
    Errors errs;
    for (size_t i = 0; i < c_.fields.size(); ++i) {
      // Fields with no stored counterpart of the same id are new and skipped; each type change is
      // reported under its field's index.
      auto oldField = old_.fields.GetById(c_.fields[i]->GetId());
      if (oldField && oldField->Type() != c_.fields[i]->Type()) {
        errs.Set(std::to_string(i), Err("validation_field_type_change", "Field type cannot be changed."));
      }
    }
    if (errs.empty()) return std::nullopt;
    return Entry(std::move(errs));
  }

  MaybeEntry CheckReservedAuthFieldNames() {
    Errors errs;
    for (size_t i = 0; i < c_.fields.size(); ++i) {
      const auto& name = c_.fields[i]->GetName();
      // The names are matched with exact case only.
      if (name == "passwordConfirm" || name == "oldPassword") {
        errs.Set(std::to_string(i), Errors{{"name", Err("validation_reserved_field_name",
                                                        "The field name is reserved and cannot be used.")}});
      }
    }
    if (errs.empty()) return std::nullopt;
    return Entry(std::move(errs));
  }

  MaybeEntry CheckFieldSettings() {
    Errors errs;
    for (size_t i = 0; i < c_.fields.size(); ++i) {
      // Each field validates its own settings against this collection, and any errors are kept
      // under that field's index.
      if (auto r = c_.fields[i]->ValidateSettings(ctx_, app_, c_); !r) errs.Set(std::to_string(i), EntryOf(r.error()));
    }
    if (errs.empty()) return std::nullopt;
    return Entry(std::move(errs));
  }

  // ---- rules

  Check RuleCheck(const Rule& rule) {
    // An absent or empty rule is not compiled and passes.
    if (!rule || rule->empty()) return std::nullopt;
    if (auto err = RuleCompileError(app_, c_, *rule)) {
      return Err("validation_invalid_rule", "Invalid rule. Raw error: " + *err);
    }
    return std::nullopt;
  }

  Check RuleLock(const Rule& rule, const Rule& oldRule) {
    // Only a stored system collection locks its rules. Any difference counts, including between
    // null and an empty rule.
    if (!Stored() || !old_.system || rule == oldRule) return std::nullopt;
    return Err("validation_collection_system_rule_change", "System collection API rule cannot be changed.");
  }

  MaybeEntry CheckRuleKey(const Rule& rule, const Rule& oldRule, bool nullForViews) {
    return First({
        Is(nullForViews && c_.IsView() && rule ? Check(Err("validation_nil", "must be blank")) : Check()),
        Is(RuleCheck(rule)),
        Is(RuleLock(rule, oldRule)),
    });
  }

  // ---- indexes

  MaybeEntry CheckIndexes() {
    // A view may have no indexes at all, so the per-index checks are skipped.
    if (c_.IsView() && !c_.indexes.empty()) {
      return Entry(Err("validation_indexes_not_supported", "View collections don't support indexes."));
    }

    Errors errs;
    // The name and definition sets are shared across the loop, so duplicates between indexes are
    // caught; each index's error sits under its position.
    std::set<std::string> names, definitions;
    for (size_t i = 0; i < c_.indexes.size(); ++i) {
      if (auto e = CheckIndex(c_.indexes[i], names, definitions)) errs.Set(std::to_string(i), std::move(*e));
    }
    if (!errs.empty()) return Entry(std::move(errs));

    // The system-index and auth checks run only once every index has parsed and passed.
    if (auto e = CheckSystemUniqueIndexes()) return e;

    if (c_.IsAuth()) {
      for (const char* field : {"tokenKey", "email"}) {
        // An auth collection must keep a single-column unique index on tokenKey and on email.
        if (!dbutils::FindSingleColumnUniqueIndex(c_.indexes, field)) {
          return Entry(Err("validation_missing_required_unique_index",
                           "Missing required unique index for field \"{{.fieldName}}\".", {{"fieldName", field}}));
        }
      }
    }
    return std::nullopt;
  }

  MaybeEntry CheckIndex(const std::string& raw, std::set<std::string>& names, std::set<std::string>& definitions) {
    auto parsed = dbutils::ParseIndex(raw);
    // The table is always rewritten to the collection's name on save.
    parsed.tableName = "validator";
    if (!parsed.IsValid()) {
      return Entry(Err("validation_invalid_index_expression", "Invalid CREATE INDEX expression."));
    }
    // Index names are compared lower-cased, so "idx_A" and "idx_a" clash.
    if (!names.insert(LowerAscii(parsed.indexName)).second) {
      return Entry(Err("validation_duplicated_index_name", "The index name already exists."));
    }

    // Searches sqlite_master for an index with this name on a table other than this collection's
    // old or new name. The collection's own existing indexes therefore do not count as taken.
    auto usedBy = app_.ConcurrentDB()
                      .Select({"tbl_name"})
                      .From("sqlite_master")
                      .AndWhere(db::HashExp({{"type", "index"}}))
                      .AndWhere(db::NewExp("LOWER([[tbl_name]])!=LOWER({:oldName})", {{"oldName", old_.name}}))
                      .AndWhere(db::NewExp("LOWER([[tbl_name]])!=LOWER({:newName})", {{"newName", c_.name}}))
                      .AndWhere(db::NewExp("LOWER([[name]])=LOWER({:indexName})", {{"indexName", parsed.indexName}}))
                      .Limit(1)
                      .Scalar();
    if (usedBy && !usedBy->AsText().empty()) {
      return Entry(Err("validation_existing_index_name", "The index name is already used in {{.usedTableName}} collection.",
                       {{"usedTableName", usedBy->AsText()}}));
    }

    // With the schema and index names replaced by a fixed name, definitions compare by body only.
    // Two indexes that differ only in name count as duplicates.
    parsed.schemaName = "validator";
    parsed.indexName = "validator";
    if (!definitions.insert(parsed.Build()).second) {
      return Entry(Err("validation_duplicated_index_definition", "The index definition already exists."));
    }
    return std::nullopt;
  }

  // A stored unique index over a system field must survive, up to its
  // names and the columns' collations and sort orders.
  MaybeEntry CheckSystemUniqueIndexes() {
    if (!Stored()) return std::nullopt;
    // Strips collation and sort order from each column, so changing those does not count as
    // dropping the index.
    auto plain = [](dbutils::Index idx) {
      for (auto& col : idx.columns) {
        col.collate.clear();
        col.sort.clear();
      }
      return idx;
    };
    for (const auto& rawOld : old_.indexes) {
      auto oldIdx = plain(dbutils::ParseIndex(rawOld));
      if (!oldIdx.IsValid() || !oldIdx.unique) continue;
      const std::string oldDef = oldIdx.Build();

      FieldPtr systemField;
      // Picks the first column that names a system field of the stored collection; unique indexes
      // that touch no system field are skipped.
      for (const auto& col : oldIdx.columns) {
        for (const auto& f : old_.fields) {
          if (f->GetSystem() && EqualFold(col.name, f->GetName())) {
            systemField = f;
            break;
          }
        }
        if (systemField) break;
      }
      if (!systemField) continue;

      // The index is kept if any new index, given the old one's names, builds to the same plain
      // definition.
      bool kept = std::any_of(c_.indexes.begin(), c_.indexes.end(), [&](const std::string& rawNew) {
        auto newIdx = plain(dbutils::ParseIndex(rawNew));
        newIdx.schemaName = oldIdx.schemaName;
        newIdx.indexName = oldIdx.indexName;
        newIdx.tableName = oldIdx.tableName;
        return newIdx.Build() == oldDef;
      });
      if (!kept) {
        return Entry(Err("validation_invalid_unique_system_field_index",
                         "Unique index definition on system fields ({{.fieldName}}) is invalid or missing.",
                         {{"fieldName", systemField->GetName()}}));
      }
    }
    return std::nullopt;
  }

  // ---- auth options

  static Errors TemplateErrors(const EmailTemplate& t) {
    Errors errs;
    if (t.subject.empty()) errs.Set("subject", validation::ErrRequired());
    if (t.body.empty()) errs.Set("body", validation::ErrRequired());
    return errs;
  }

  // Required, then within [min, max] (a bound of 0 is none).
  static Check Duration(int64_t v, int64_t min, int64_t max) {
    // Zero means missing and is reported as required. The upper bound is checked only when max >
    // 0. Duration(5, 10, 86400) fails MinNumber, and Duration(length, 4, 0) has no upper bound.
    if (v == 0) return validation::ErrRequired();
    if (auto e = validation::MinNumber(static_cast<double>(v), static_cast<double>(min))) return e;
    if (max > 0) return validation::MaxNumber(static_cast<double>(v), static_cast<double>(max));
    return std::nullopt;
  }

  static Errors TokenErrors(const TokenConfig& t) {
    Errors errs;
    // The secret is required and must be 30–255 characters long.
    if (auto e = t.secret.empty() ? Check(validation::ErrRequired()) : validation::Length(CountChars(t.secret), 30, 255)) {
      errs.Set("secret", *e);
    }
    if (auto e = Duration(t.duration, 10, 94670856)) errs.Set("duration", *e);
    return errs;
  }

  static Errors ProviderErrors(const OAuth2ProviderConfig& p, std::set<std::string>& seen) {
    Errors errs;
    Params nameParam{{"name", p.name}};
    // Name problems are checked in this order: empty, already in seen, not a known provider.
    // Because seen is filled first, a second use of an unknown name is reported as a duplicate.
    if (p.name.empty()) {
      errs.Set("name", validation::ErrRequired());
    } else if (!seen.insert(p.name).second) {
      errs.Set("name", Err("validation_duplicated_provider", "The provider {{.name}} is already registered.", nameParam));
    } else if (!IsKnownOAuth2Provider(p.name)) {
      errs.Set("name", Err("validation_missing_provider", "Invalid or missing provider with name {{.name}}.", nameParam));
    }
    if (p.clientId.empty()) errs.Set("clientId", validation::ErrRequired());
    if (p.clientSecret.empty()) errs.Set("clientSecret", validation::ErrRequired());
    for (auto [key, url] : {std::pair{"authURL", &p.authURL}, std::pair{"tokenURL", &p.tokenURL},
                            std::pair{"userInfoURL", &p.userInfoURL}}) {
      if (auto e = validation::IsURL(*url)) errs.Set(key, *e);
    }
    return errs;
  }

  // Works in two phases. First, per-option errors are gathered across all options; the checks that
  // combine options run only if none were found.
  Errors CheckAuthOptions() {
    AuthOptions& a = c_.auth;
    const AuthOptions& oldA = old_.auth;
    Errors errs;
    auto put = [&](const char* key, Errors nested) {
      if (!nested.empty()) errs.Set(key, std::move(nested));
    };
    auto putEntry = [&](const char* key, MaybeEntry e) {
      if (e) errs.Set(key, std::move(*e));
    };

    putEntry("authRule", First({Is(RuleCheck(a.authRule)), Is(RuleLock(a.authRule, oldA.authRule))}));
    putEntry("manageRule", First({
                               Is(validation::NilOrNotEmpty(!a.manageRule, a.manageRule && a.manageRule->empty())),
                               Is(RuleCheck(a.manageRule)),
                               Is(RuleLock(a.manageRule, oldA.manageRule)),
                           }));

    if (auto t = TemplateErrors(a.authAlert.emailTemplate); !t.empty()) put("authAlert", Errors{{"emailTemplate", t}});

    {
      Errors providers;
      std::set<std::string> seen;
      for (size_t i = 0; i < a.oauth2.providers.size(); ++i) {
        if (auto p = ProviderErrors(a.oauth2.providers[i], seen); !p.empty()) providers.Set(std::to_string(i), p);
      }
      if (!providers.empty()) put("oauth2", Errors{{"providers", providers}});
    }

    {
      auto& ids = a.passwordAuth.identityFields;
      std::vector<std::string> unique;
      // Removes repeats in place and keeps the first-seen order: email, username, email becomes
      // email, username. The change stays on the collection.
      for (auto& f : ids) {
        if (std::find(unique.begin(), unique.end(), f) == unique.end()) unique.push_back(f);
      }
      ids = std::move(unique);
      if (a.passwordAuth.enabled && ids.empty()) put("passwordAuth", Errors{{"identityFields", validation::ErrRequired()}});
    }

    // The MFA duration is checked only when MFA is enabled. The OTP template below is checked
    // whether or not OTP is enabled.
    if (a.mfa.enabled) {
      if (auto e = Duration(a.mfa.duration, 10, 86400)) put("mfa", Errors{{"duration", *e}});
    }

    {
      Errors otp;
      if (a.otp.enabled) {
        if (auto e = Duration(a.otp.duration, 10, 86400)) otp.Set("duration", *e);
        if (auto e = Duration(a.otp.length, 4, 0)) otp.Set("length", *e);
      }
      if (auto t = TemplateErrors(a.otp.emailTemplate); !t.empty()) otp.Set("emailTemplate", t);
      // put drops an empty map, so an OTP with no problems adds no key.
      put("otp", std::move(otp));
    }

    // All five token configs are checked, whatever is enabled.
    for (auto [key, token] : {std::pair{"authToken", &a.authToken}, std::pair{"passwordResetToken", &a.passwordResetToken},
                              std::pair{"emailChangeToken", &a.emailChangeToken},
                              std::pair{"verificationToken", &a.verificationToken}, std::pair{"fileToken", &a.fileToken}}) {
      put(key, TokenErrors(*token));
    }
    for (auto [key, tpl] : {std::pair{"verificationTemplate", &a.verificationTemplate},
                            std::pair{"resetPasswordTemplate", &a.resetPasswordTemplate},
                            std::pair{"confirmEmailChangeTemplate", &a.confirmEmailChangeTemplate}}) {
      put(key, TemplateErrors(*tpl));
    }
    if (!errs.empty()) return errs;

    if (a.mfa.enabled) {
      // Counts enabled methods: password and OTP alone give 2 and pass; either one alone gives 1
      // and fails.
      int methods = int(a.passwordAuth.enabled) + int(a.oauth2.enabled) + int(a.otp.enabled);
      if (methods < 2) {
        return Errors{{"mfa", Errors{{"enabled", Err("validation_mfa_not_enough_auths",
                                                     "MFA requires at least 2 auth methods to be enabled.")}}}};
      }
    }
    if (!a.mfa.rule.empty()) {
      if (auto e = First({Is(RuleCheck(a.mfa.rule)), Is(RuleLock(a.mfa.rule, oldA.mfa.rule))})) {
        return Errors{{"mfa", Errors{{"rule", std::move(*e)}}}};
      }
    }
    if (a.passwordAuth.enabled) {
      if (auto e = CheckIdentityFields()) return Errors{{"passwordAuth", Errors{{"identityFields", *e}}}};
    }
    return errs;
  }

  Check CheckIdentityFields() {
    for (const auto& name : c_.auth.passwordAuth.identityFields) {
      if (!c_.fields.GetByName(name)) {
        return Err("validation_missing_field", "Invalid or missing field {{.fieldName}}", {{"fieldName", name}});
      }
      // Each identity field must exist and have a unique index over that column alone; the first
      // failing name is reported.
      if (!dbutils::FindSingleColumnUniqueIndex(c_.indexes, name)) {
        return Err("validation_missing_unique_constraint", "The field {{.fieldName}} doesn't have a UNIQUE constraint.",
                   {{"fieldName", name}});
      }
    }
    return std::nullopt;
  }

  // ---- view options

  Errors CheckViewOptions() {
    const std::string& query = c_.view.viewQuery;
    if (query.empty()) return Errors{{"viewQuery", validation::ErrRequired()}};
    if (auto r = app_.DryRunView(query, 10); !r) {
      return Errors{{"viewQuery", Err("validation_invalid_view_query",
                                      "Invalid query - " + std::string(FirstChars(r.error().message(), 500)))}};
    }
    return {};
  }

  const Context& ctx_;
  App& app_;
  Collection& c_;
  const Collection& old_;
};

}  // namespace

Result<> ValidateCollection(const Context& ctx, App& app, Collection& collection, const Collection* original) {
  CollectionPtr blank;
  if (!original) {
    // A blank original of the same type makes every Stored() check treat the collection as new.
    blank = NewCollection(collection.type, "");
    original = blank.get();
  }

  // Settled before validation, so the id checks see the id that will actually be written.
  if (collection.IsNew()) collection.updateGeneratedIdIfExists(app);

  // A view's fields are whatever its query yields.
  if (collection.IsView()) {
    auto fields = app.CreateViewFields(collection.view.viewQuery);
    // If the view query yields no fields, the list is left empty, and CheckMinFields then reports
    // fields as required.
    collection.fields = fields ? std::move(*fields) : FieldsList();
  }

  auto errs = Validator(ctx, app, collection, *original).Run();
  if (!errs.empty()) return Fail(validation::ToError(std::move(errs)));
  return Ok();
}

}  // namespace tw::core
