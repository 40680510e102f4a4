// Record changes to realtime clients. Creates and updates are broadcast
// once committed, from a dispatcher thread that takes the changes in
// order, so the change that caused it never waits for the fan-out; each
// broadcast walks the clients in chunks of 150 on a few threads. A delete
// is checked against the rules while the record still exists (a dry run
// whose messages wait in each client's store) and sent once committed.
// The clients' auth records follow updates and deletes of their records
// and of their collections.
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>

#include "tw/apis/realtime.h"
#include "tw/apis/realtime_events.h"
#include "tw/apis/record_events.h"
#include "tw/apis/record_helpers.h"
#include "tw/core/record_field_resolver.h"
#include "tw/core/record_field_resolver_runner.h"
#include "tw/tools/picker/pick.h"

namespace tw::apis {

namespace {

namespace json = boost::json;
using subscriptions::ClientPtr;
using subscriptions::Message;
using AuthPtr = std::shared_ptr<core::Record>;

constexpr int kChunkSize = 150;
constexpr size_t kMaxPendingJobs = 4096;
constexpr const char* kAuthKey = "auth";
constexpr const char* kBroadcasterKey = "__twRealtimeBroadcaster__";
constexpr const char* kHookId = "__twRealtimeBroadcast__";

// The dispatcher thread (jobs in order) and the chunk workers.
class Broadcaster {
 public:
  Broadcaster() = default;
  ~Broadcaster() { Stop(); }
  Broadcaster(const Broadcaster&) = delete;
  Broadcaster& operator=(const Broadcaster&) = delete;

  // Queues `job` behind the earlier ones; waits while too many are
  // queued. After Stop the job runs at once, here.
  void Post(std::function<void()> job) {
    {
      std::unique_lock lk(mu_);
      if (!stopped_) {
        Start();
        room_.wait(lk, [this] { return jobs_.size() < kMaxPendingJobs || stopped_; });
        if (!stopped_) {
          jobs_.push_back(std::move(job));
          cv_.notify_all();
          return;
        }
      }
    }
    job();
  }

  // Runs the tasks on the workers and on the calling thread; returns when
  // all have run.
  void RunAll(std::vector<std::function<void()>> tasks) {
    if (tasks.empty()) return;
    struct Batch {
      std::mutex mu;
      std::condition_variable done;
      size_t left;
    };
    auto batch = std::make_shared<Batch>();
    batch->left = tasks.size();
    auto finish = [batch] {
      std::lock_guard lk(batch->mu);
      if (--batch->left == 0) batch->done.notify_all();
    };
    std::vector<std::function<void()>> mine;
    {
      std::lock_guard lk(mu_);
      const bool pool = !stopped_ && (Start(), true);
      for (size_t i = 0; i < tasks.size(); ++i) {
        auto run = [task = std::move(tasks[i]), finish] {
          task();
          finish();
        };
        // The caller takes the first task itself; the rest go to the pool.
        if (!pool || i == 0) {
          mine.push_back(std::move(run));
        } else {
          chunks_.push_back(std::move(run));
        }
      }
      cv_.notify_all();
    }
    for (auto& t : mine) t();
    // Help with whatever is queued while waiting.
    for (;;) {
      std::function<void()> next;
      {
        std::lock_guard lk(mu_);
        if (!chunks_.empty()) {
          next = std::move(chunks_.front());
          chunks_.pop_front();
        }
      }
      if (!next) break;
      next();
    }
    std::unique_lock lk(batch->mu);
    batch->done.wait(lk, [&] { return batch->left == 0; });
  }

  void Stop() {
    std::vector<std::thread> threads;
    {
      std::lock_guard lk(mu_);
      if (stopped_) return;
      stopped_ = true;
      cv_.notify_all();
      room_.notify_all();
      threads.swap(threads_);
    }
    for (auto& t : threads) t.join();
    // Chunks still queued belong to callers waiting in RunAll.
    std::deque<std::function<void()>> left;
    {
      std::lock_guard lk(mu_);
      left.swap(chunks_);
    }
    for (auto& c : left) c();
  }

 private:
  // Starts the threads once; `mu_` is held.
  void Start() {
    if (started_) return;
    started_ = true;
    threads_.emplace_back([this] { Dispatch(); });
    unsigned n = std::clamp(std::thread::hardware_concurrency(), 1u, 4u);
    for (unsigned i = 0; i < n; ++i) threads_.emplace_back([this] { Work(); });
  }

  void Dispatch() {
    for (;;) {
      std::function<void()> job;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [this] { return stopped_ || !jobs_.empty(); });
        if (stopped_) return;
        job = std::move(jobs_.front());
        jobs_.pop_front();
        room_.notify_all();
      }
      try {
        job();
      } catch (const std::exception&) {
        // A failing broadcast never stops the ones after it.
      }
    }
  }

  void Work() {
    for (;;) {
      std::function<void()> task;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [this] { return stopped_ || !chunks_.empty(); });
        if (chunks_.empty()) return;
        task = std::move(chunks_.front());
        chunks_.pop_front();
      }
      task();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_, room_;
  std::deque<std::function<void()>> jobs_;
  std::deque<std::function<void()>> chunks_;
  std::vector<std::thread> threads_;
  bool started_ = false;
  bool stopped_ = false;
};

Broadcaster& BroadcasterOf(core::App& app) {
  auto v = app.Store().GetOrSet(kBroadcasterKey, [] { return std::any(std::make_shared<Broadcaster>()); });
  return *std::any_cast<std::shared_ptr<Broadcaster>>(v);
}

// The app that owns the databases: a transaction's copy hands its
// parent, so that reads from other threads use the read pool.
core::App& RootApp(core::App& app) {
  core::App* a = &app;
  while (a->TxInfo() && a->TxInfo()->parent()) a = a->TxInfo()->parent();
  return *a;
}

AuthPtr ClientAuth(const ClientPtr& c) {
  std::any v = c->Get(kAuthKey);
  auto* p = std::any_cast<AuthPtr>(&v);
  return p ? *p : nullptr;
}

std::string OptionValue(const std::map<std::string, std::string>& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// Whether the subscriber described by `info` may see `record` under
// `rule` and its own `filter`: one query on the record's row (id match,
// rule, filter), limited to one row. A filter may not use what only
// superusers may filter by; it is read with hidden fields allowed only
// for superusers, and at most 200 comparisons.
Result<bool> CanSee(core::App& app, const core::Record& record, const core::RequestInfo& info, const core::Rule& rule,
                    const std::string& filter) {
  const bool superuser = info.HasSuperuserAuth();
  if (!superuser && !rule) return false;
  if (!superuser && (filter.find("@collection.") != std::string::npos || filter.find("@request.") != std::string::npos)) {
    return false;
  }
  const bool needRule = !superuser && !rule->empty();
  if (!needRule && filter.empty()) return true;

  const auto& c = record.Collection();
  core::RecordFieldResolver resolver(app, c, &info, true);
  auto q = app.ConcurrentDB()
               .Select({"(1)"})
               .From(c->name)
               .WithExecHook(app.ExecLockRetry())
               .AndWhere(db::NewExp("[[" + core::SanitizeColumnName(c->name) + ".id]] = {:id}", {{"id", record.id}}));
  if (needRule) {
    auto expr = core::BuildResolverFilter(*rule, resolver);
    if (!expr) return Fail(expr.error());
    q.AndWhere(*expr);
  }
  if (!filter.empty()) {
    resolver.SetAllowHiddenFields(superuser);
    auto expr = core::BuildResolverFilter(filter, resolver);
    if (!expr) return Fail(expr.error());
    q.AndWhere(*expr);
  }
  q.Limit(1);
  if (auto r = resolver.UpdateQuery(q); !r) return Fail(r.error());
  auto rows = q.All();
  if (!rows) {
    if (rows.error().Is(db::ErrNoRows())) return false;
    return Fail(rows.error());
  }
  return !rows->empty();
}

// The message data of `record` as exported for one subscriber.
std::optional<std::string> ExportFor(core::App& app, const core::Record& record, const std::string& action,
                                     const core::RequestInfo& info, const std::string& expand,
                                     const std::string& fields) {
  auto copy = record.Clone();
  if (auto r = EnrichRecordsFor(app, info, {copy}, SplitExpand(expand)); !r) {
    app.Logger().Debug("[broadcastRecord] record enrich error", {{"error", r.error().message()}});
    return std::nullopt;
  }
  std::string rec;
  copy->AppendPublicJSON(rec);
  if (!fields.empty()) {
    boost::system::error_code ec;
    json::value v = json::parse(rec, ec);
    if (!ec) {
      if (auto r = picker::Pick(v, fields); r) {
        rec = json::serialize(v);
      } else {
        app.Logger().Debug("[broadcastRecord] pick fields error", {{"error", r.error().message()}});
      }
    }
  }
  std::string data;
  data.reserve(rec.size() + action.size() + 24);
  data.append(R"({"action":)").append(json::serialize(json::string(action))).append(R"(,"record":)").append(rec).append("}");
  return data;
}

struct Topic {
  std::string prefix;
  core::Rule rule;
};

// Sends (or, in a dry run, keeps under `dryKey`) the messages about
// `record` for every client whose subscriptions and rules allow it.
Result<> BroadcastRecord(core::App& app, const std::string& action, const core::RecordPtr& record, bool dryRun,
                         const std::string& dryKey) {
  auto chunks = SubscriptionsBroker(app).ChunkedClients(kChunkSize);
  if (chunks.empty()) return Ok();
  const auto& c = record->Collection();
  if (!c) return Fail("[broadcastRecord] Record collection not set");

  std::vector<Topic> topics;
  for (const std::string& key : {c->name, c->id}) {
    topics.push_back({key + "/" + record->id + "?", c->viewRule});
    topics.push_back({key + "/*?", c->listRule});
    topics.push_back({key + "?", c->listRule});
  }
  // Without enrich handlers a record's export depends only on who looks
  // and how: subscribers alike share one serialisation.
  const bool shareable = !OnRecordEnrich(app).HasHandlersFor({c->name, c->id});
  std::mutex cacheMu;
  std::unordered_map<std::string, std::optional<std::string>> cache;

  auto processClient = [&](const ClientPtr& client) {
    if (client->IsDiscarded()) return;
    AuthPtr auth = ClientAuth(client);
    std::vector<Message> kept;
    const auto all = client->Subscriptions();
    for (const auto& topic : topics) {
      for (const auto& [sub, options] : all) {
        // A subscription under the topic: itself followed by "?" starts
        // with the prefix (so options may follow).
        if (!(sub.starts_with(topic.prefix) ||
              (sub.size() + 1 == topic.prefix.size() && topic.prefix.starts_with(sub)))) {
          continue;
        }
        core::RequestInfo info;
        info.context = "realtime";
        info.method = "GET";
        info.query = options.query;
        info.headers = options.headers;
        info.auth = auth;
        auto allowed = CanSee(app, *record, info, topic.rule, OptionValue(options.query, "filter"));
        if (!allowed || !*allowed) continue;

        const std::string expand = OptionValue(options.query, "expand");
        const std::string fields = OptionValue(options.query, "fields");
        std::optional<std::string> data;
        if (shareable) {
          const bool superuser = info.HasSuperuserAuth();
          std::string who = superuser ? "su" : "-";
          if (!superuser && auth && (c->IsAuth() || !expand.empty())) {
            who = auth->Collection() ? auth->Collection()->id + "/" + auth->id : auth->id;
          }
          std::string key = who + "\n" + expand + "\n" + fields;
          {
            std::lock_guard lk(cacheMu);
            if (auto it = cache.find(key); it != cache.end()) data = it->second;
          }
          if (!data) {
            data = ExportFor(app, *record, action, info, expand, fields);
            std::lock_guard lk(cacheMu);
            cache.emplace(std::move(key), data);
          }
        } else {
          data = ExportFor(app, *record, action, info, expand, fields);
        }
        if (!data) continue;
        Message m{sub, std::move(*data)};
        if (dryRun) {
          kept.push_back(std::move(m));
        } else {
          client->Send(std::move(m));
        }
      }
    }
    if (dryRun && !kept.empty()) client->Set(dryKey, std::move(kept));
  };

  std::vector<std::function<void()>> tasks;
  tasks.reserve(chunks.size());
  for (auto& chunk : chunks) {
    tasks.push_back([&processClient, chunk = std::move(chunk)] {
      for (const auto& client : chunk) {
        try {
          processClient(client);
        } catch (const std::exception&) {
          // One client's failure never stops the others.
        }
      }
    });
  }
  BroadcasterOf(app).RunAll(std::move(tasks));
  return Ok();
}

std::string DryKey(const core::Model& m) { return "delete/" + m.TableName() + "/" + m.PK(); }

// The record behind a model: a record itself (copied), or the record that
// a model of a collection's table stands for; never the logs.
core::RecordPtr RecordOf(core::App& app, core::Model* model) {
  if (!model) return nullptr;
  if (auto* r = dynamic_cast<core::Record*>(model)) return r->Collection() ? r->Clone() : nullptr;
  const std::string table = model->TableName();
  if (table.empty() || table == "_logs") return nullptr;
  auto c = app.FindCachedCollectionByNameOrId(table);
  if (!c) return nullptr;
  auto rec = app.FindRecordById(*c, model->PK());
  return rec ? *rec : nullptr;
}

// Every client whose auth record is `id` of the collection named `name`.
template <class F>
void ForClientsOf(core::App& app, F&& fn) {
  for (const auto& [id, client] : SubscriptionsBroker(app).Clients()) {
    if (AuthPtr auth = ClientAuth(client)) fn(client, auth);
  }
}

void AfterSave(core::ModelEvent& e, const std::string& action) {
  core::App& app = RootApp(*e.app);
  if (SubscriptionsBroker(app).TotalClients() == 0) return;
  auto record = RecordOf(app, e.model);
  if (!record) return;
  const bool authChange = action == "update" && record->Collection()->IsAuth();
  BroadcasterOf(app).Post([&app, record, action, authChange] {
    if (auto r = BroadcastRecord(app, action, record, false, ""); !r) {
      app.Logger().Debug(action == "create" ? "Failed to broadcast record create" : "Failed to broadcast record update",
                         {{"error", r.error().message()}});
    }
    if (!authChange) return;
    // The clients signed in as this record: the new record, or none when
    // its token key changed (a password change signs everybody out).
    const std::string name = record->Collection()->name;
    ForClientsOf(app, [&](const ClientPtr& client, const AuthPtr& auth) {
      if (auth->id != record->id || !auth->Collection() || auth->Collection()->name != name) return;
      if (auth->TokenKey() == record->TokenKey()) {
        client->Set(kAuthKey, AuthPtr(record->Clone()));
      } else {
        client->Unset(kAuthKey);
      }
    });
  });
}

}  // namespace

void BindRealtimeBroadcasts(core::App& app) {
  app.OnModelAfterCreateSuccess().Bind({[](core::ModelEvent& e) -> Result<> {
                                          AfterSave(e, "create");
                                          return e.Next();
                                        },
                                        kHookId, -99});
  app.OnModelAfterUpdateSuccess().Bind({[](core::ModelEvent& e) -> Result<> {
                                          AfterSave(e, "update");
                                          return e.Next();
                                        },
                                        kHookId, -99});

  // Deletes: checked while the record is still there, sent once committed.
  app.OnModelDelete().Bind({[](core::ModelEvent& e) -> Result<> {
                              core::App& root = RootApp(*e.app);
                              if (SubscriptionsBroker(root).TotalClients() > 0) {
                                if (auto record = RecordOf(root, e.model)) {
                                  if (auto r = BroadcastRecord(root, "delete", record, true, DryKey(*e.model)); !r) {
                                    root.Logger().Debug("Failed to dry cache record delete",
                                                        {{"error", r.error().message()}});
                                  }
                                }
                              }
                              return e.Next();
                            },
                            kHookId, 99});
  app.OnModelAfterDeleteSuccess().Bind(
      {[](core::ModelEvent& e) -> Result<> {
         core::App& root = RootApp(*e.app);
         if (SubscriptionsBroker(root).TotalClients() == 0) return e.Next();
         std::string key = DryKey(*e.model);
         std::string table = e.model->TableName();
         std::string pk = e.model->PK();
         BroadcasterOf(root).Post([&root, key, table, pk] {
           for (const auto& [id, client] : SubscriptionsBroker(root).Clients()) {
             std::any v = client->Get(key);
             if (auto* kept = std::any_cast<std::vector<Message>>(&v)) {
               client->Unset(key);
               for (auto& m : *kept) client->Send(std::move(m));
             }
             // A client signed in as the deleted record becomes a guest.
             if (AuthPtr auth = ClientAuth(client); auth && auth->id == pk && auth->TableName() == table) {
               client->Unset(kAuthKey);
             }
           }
         });
         return e.Next();
       },
       kHookId, -99});
  app.OnModelAfterDeleteError().Bind({[](core::ModelErrorEvent& e) -> Result<> {
                                        core::App& root = RootApp(*e.app);
                                        std::string key = DryKey(*e.model);
                                        for (const auto& [id, client] : SubscriptionsBroker(root).Clients()) {
                                          client->Unset(key);
                                        }
                                        return e.Next();
                                      },
                                      kHookId, -99});

  // Auth collections: deleted, or their auth token secret changed.
  auto dropAuthOf = [](core::CollectionEvent& e, bool onlyWhenSecretChanged) {
    core::App& root = RootApp(*e.app);
    const auto* c = e.collection;
    if (!c || !c->IsAuth()) return;
    const std::string cid = c->id;
    const std::string secret = c->auth.authToken.secret;
    BroadcasterOf(root).Post([&root, cid, secret, onlyWhenSecretChanged] {
      ForClientsOf(root, [&](const ClientPtr& client, const AuthPtr& auth) {
        const auto& ac = auth->Collection();
        if (!ac || ac->id != cid) return;
        if (onlyWhenSecretChanged && ac->auth.authToken.secret == secret) return;
        client->Unset(kAuthKey);
      });
    });
  };
  app.OnCollectionAfterDeleteSuccess().Bind({[dropAuthOf](core::CollectionEvent& e) -> Result<> {
                                               dropAuthOf(e, false);
                                               return e.Next();
                                             },
                                             kHookId, -99});
  app.OnCollectionAfterUpdateSuccess().Bind({[dropAuthOf](core::CollectionEvent& e) -> Result<> {
                                               dropAuthOf(e, true);
                                               return e.Next();
                                             },
                                             kHookId, -99});

  // Queued broadcasts end with the application.
  app.OnTerminate().Bind({[](core::TerminateEvent& e) -> Result<> {
                            auto r = e.Next();
                            BroadcasterOf(*e.app).Stop();
                            return r;
                          },
                          kHookId, 0});
}

}  // namespace tw::apis
