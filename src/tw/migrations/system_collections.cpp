// The system collections as the init migration creates them. Ids left empty
// get their defaults when added or saved: collections "twc_" + CRC-32 of
// type and name, fields the type name + CRC-32 of the field name.
#include "tw/core/field_autodate.h"
#include "tw/core/field_email.h"
#include "tw/core/field_file.h"
#include "tw/core/field_password.h"
#include "tw/core/field_text.h"
#include "tw/migrations/migrations_internal.h"

namespace tw::migrations {

using namespace tw::core;

namespace {

// Matches only when the requester is authenticated and the entry's recordRef and collectionRef
// equal the requester's id and collection id, so each user reaches only their own entries.
constexpr const char* kOwnEntriesRule =
    "@request.auth.id != '' && recordRef = @request.auth.id && collectionRef = @request.auth.collectionId";

// Unless the caller passes it, hidden stays false. In this file, only sentTo passes true.
FieldPtr Text(const char* name, bool system, bool required, bool hidden = false) {
  auto f = std::make_shared<TextField>();
  f->SetName(name);
  f->SetSystem(system);
  f->SetHidden(hidden);
  f->required = required;
  return f;
}

// onCreate is always set. AddDates passes onUpdate false for "created" and true for "updated", so
// only "updated" changes on later saves.
FieldPtr Autodate(const char* name, bool system, bool onUpdate) {
  auto f = std::make_shared<AutodateField>();
  f->SetName(name);
  f->SetSystem(system);
  f->onCreate = true;
  f->onUpdate = onUpdate;
  return f;
}

// The two reference fields every auth-model collection starts with.
CollectionPtr AuthModelCollection(const char* name) {
  // Both reference fields are required system text fields, which kOwnEntriesRule compares against
  // the requester.
  auto c = NewBaseCollection(name);
  c->system = true;
  c->fields.Add(Text("collectionRef", true, true));
  c->fields.Add(Text("recordRef", true, true));
  return c;
}

void AddDates(Collection& c, bool system) {
  c.fields.Add(Autodate("created", system, false));
  c.fields.Add(Autodate("updated", system, true));
}

}  // namespace

// Only the list and view rules are set here, unlike the external-auth and auth-origin collections,
// which also get the delete rule.
CollectionPtr NewMFAsCollection() {
  auto c = AuthModelCollection(kMFAsCollection);
  c->fields.Add(Text("method", true, true));
  AddDates(*c, true);
  c->listRule = kOwnEntriesRule;
  c->viewRule = kOwnEntriesRule;
  c->AddIndex("idx_mfas_collectionRef_recordRef", false, "collectionRef,recordRef");
  return c;
}

CollectionPtr NewOTPsCollection() {
  auto c = AuthModelCollection(kOTPsCollection);
  // The one-time password is kept in a hidden, required system password field.
  auto password = std::make_shared<PasswordField>();
  password->SetName("password");
  password->SetSystem(true);
  password->SetHidden(true);
  password->required = true;
  password->cost = 8;
  c->fields.Add(password);
  // This is hidden and optional, matching the field that the v0.23 migrate4 migration adds to
  // older folders.
  c->fields.Add(Text("sentTo", true, false, true));
  AddDates(*c, true);
  c->listRule = kOwnEntriesRule;
  c->viewRule = kOwnEntriesRule;
  c->AddIndex("idx_otps_collectionRef_recordRef", false, "collectionRef, recordRef");
  return c;
}

CollectionPtr NewExternalAuthsCollection() {
  auto c = AuthModelCollection(kExternalAuthsCollection);
  c->fields.Add(Text("provider", true, true));
  c->fields.Add(Text("providerId", true, true));
  AddDates(*c, true);
  c->listRule = kOwnEntriesRule;
  c->viewRule = kOwnEntriesRule;
  c->deleteRule = kOwnEntriesRule;
  // The first unique index lets a record link each provider once. The second lets a provider
  // account id belong to at most one record per collection.
  c->AddIndex("idx_externalAuths_record_provider", true, "collectionRef, recordRef, provider");
  c->AddIndex("idx_externalAuths_collection_provider", true, "collectionRef, provider, providerId");
  return c;
}

CollectionPtr NewAuthOriginsCollection() {
  auto c = AuthModelCollection(kAuthOriginsCollection);
  c->fields.Add(Text("fingerprint", true, true));
  AddDates(*c, true);
  c->listRule = kOwnEntriesRule;
  c->viewRule = kOwnEntriesRule;
  c->deleteRule = kOwnEntriesRule;
  // The unique index lets each fingerprint appear once per record and collection.
  c->AddIndex("idx_authOrigins_unique_pairs", true, "collectionRef, recordRef, fingerprint");
  return c;
}

CollectionPtr NewSuperusersCollection() {
  auto c = NewAuthCollection(kSuperusersCollection);
  c->system = true;
  auto email = std::make_shared<EmailField>();
  email->SetName("email");
  email->SetSystem(true);
  email->required = true;
  c->fields.Add(email);  // replaces the default field of that name
  AddDates(*c, true);
  c->auth.authToken.duration = 86400;
  return c;
}

CollectionPtr NewUsersCollection() {
  // Gets the fixed id kUsersCollectionId instead of a CRC-derived default.
  auto c = NewAuthCollection("users", kUsersCollectionId);
  auto name = std::make_shared<TextField>();
  name->SetName("name");
  name->max = 255;
  c->fields.Add(name);
  auto avatar = std::make_shared<FileField>();
  avatar->SetName("avatar");
  avatar->maxSelect = 1;
  avatar->mimeTypes = {"image/jpeg", "image/png", "image/svg+xml", "image/gif", "image/webp"};
  c->fields.Add(avatar);
  // Unlike the system collections, the date fields here are not system fields.
  AddDates(*c, false);
  const std::string own = "id = @request.auth.id";
  c->listRule = own;
  c->viewRule = own;
  c->updateRule = own;
  c->deleteRule = own;
  c->createRule = "";
  // Maps OAuth2 profile values onto the name and avatar fields added above.
  c->auth.oauth2.mappedFields.name = "name";
  c->auth.oauth2.mappedFields.avatarURL = "avatar";
  return c;
}

}  // namespace tw::migrations
