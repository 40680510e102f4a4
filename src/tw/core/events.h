// The event records of the application's hooks. Each embeds hook::Event, so
// a handler continues the chain with e.Next(). Event types grow with the
// subsystems that fire them.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tw/tools/context/context.h"
#include "tw/tools/hook/event.h"
#include "tw/tools/mailer/message.h"

namespace tw::core {

class BaseApp;
using App = BaseApp;
class Model;
class Record;
class Collection;

struct BootstrapEvent : hook::Event {
  App* app = nullptr;
};

struct TerminateEvent : hook::Event {
  App* app = nullptr;
  bool isRestart = false;
};

struct BackupEvent : hook::Event {
  App* app = nullptr;
  Context context = Context::Background();
  std::string name;
  std::vector<std::string> exclude;
};

struct SettingsReloadEvent : hook::Event {
  App* app = nullptr;
};

// Fired by the serve command before it listens. The router and server types
// belong to the web layer, so they travel type-erased here.
struct ServeEvent : hook::Event {
  App* app = nullptr;
  std::any router;
  std::any server;
  std::any certManager;
  std::any listener;
  std::function<Result<>(App&)> installerFunc;
};

// Model events: "validate", "create", "update" or "delete".
struct ModelEvent : hook::Event, hook::Tagged {
  App* app = nullptr;
  Model* model = nullptr;
  Context context = Context::Background();
  std::string type;
  std::vector<std::string> Tags() const override;
};

struct ModelErrorEvent : ModelEvent {
  Error error{""};
};

// Record events: the model events of records, translated (see
// record_hooks.cpp), plus the enrich event fired before a record is sent.
struct RecordEvent : hook::Event, hook::Tagged {
  App* app = nullptr;
  Record* record = nullptr;
  Context context = Context::Background();
  std::string type;
  std::vector<std::string> Tags() const override;
};

struct RecordErrorEvent : RecordEvent {
  Error error{""};
};

struct CollectionEvent : hook::Event, hook::Tagged {
  App* app = nullptr;
  Collection* collection = nullptr;
  Context context = Context::Background();
  std::string type;
  std::vector<std::string> Tags() const override;
};

struct CollectionErrorEvent : CollectionEvent {
  Error error{""};
};

// Every mail sent through the app's mail client. A handler may change the
// message or put another mailer in `mailer`, which then sends it.
struct MailerEvent : hook::Event {
  App* app = nullptr;
  std::shared_ptr<mailer::Mailer> mailer;
  mailer::Message* message = nullptr;
};

// The account mails of auth records (verification, password reset, e-mail
// change, one-time code, new-location alert). Tags: the record's
// collection name and id.
struct MailerRecordEvent : MailerEvent, hook::Tagged {
  Record* record = nullptr;
  std::map<std::string, std::string> meta;
  std::vector<std::string> Tags() const override;
};

}  // namespace tw::core
