/*
 * Builds the agent's MCP server. NewServer registers tools whose handlers call Agent methods and
 * wrap each result either as a structured record or as the backend's text. The pairing tools work
 * on the device state file and the relay through device functions. The collection and record tools
 * go to the local backend through backend_, which keeps the cached token and health check between
 * calls. Handlers capture this, so the Agent must outlive the server it made.
 */
#include "kelpford/agent/server.h"

#include <algorithm>
#include <chrono>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "kelpford/agent/schemas.h"
#include "kelpford/agent/texts.h"
#include "kelpford/device/link.h"
#include "kelpford/device/state.h"
#include "kelpford/relayapi/client.h"

namespace kelpford::agent {

namespace json = boost::json;
using namespace std::chrono_literals;
using SysClock = std::chrono::system_clock;

namespace {

constexpr auto kRelayLimit = 30s;
constexpr auto kInfoLimit = 3s;
constexpr int64_t kMaxPerPage = 200;

// Where the pairing procedures' printed lines go: the agent answers with
// records, not with the lines meant for a terminal.
std::FILE* Discard() {
  // Opened once and kept open. If /dev/null can't be opened, the lines go to standard error, which
  // under `mcp` is separate from the protocol's descriptor; "e" asks for close-on-exec.
  static std::FILE* f = [] {
    std::FILE* null = std::fopen("/dev/null", "we");
    return null ? null : stderr;
  }();
  return f;
}

std::string Text(const json::object& args, std::string_view key) {
  auto* v = args.if_contains(key);
  // A missing or non-string value gives an empty string, which callers treat as not given.
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

// An integer argument (the schema let through only integral numbers).
int64_t Int(const json::object& args, std::string_view key) {
  auto* v = args.if_contains(key);
  if (!v) return 0;
  if (v->is_int64()) return v->get_int64();
  // Unsigned values above INT64_MAX are clamped, not wrapped.
  if (v->is_uint64()) return int64_t(std::min<uint64_t>(v->get_uint64(), INT64_MAX));
  // A double is truncated toward zero; for example, 3.0 gives 3.
  if (v->is_double()) return int64_t(v->get_double());
  return 0;
}

tw::Result<device::State> ReadState(const std::string& dataDir) {
  auto state = device::LoadState(dataDir);
  if (!state) return tw::Fail(state.error().Wrap(fmt::format("reading {}", device::kStateFile)));
  return state;
}

// An empty 2xx body becomes {"ok":true}, so a backend tool never answers with empty text.
std::string OkIfEmpty(std::string body) { return body.empty() ? std::string("{\"ok\":true}") : body; }

std::string CollectionPath(const json::object& args, std::string_view key) {
  // Escaping keeps a name containing "/" or "?" inside one path segment.
  return "/api/collections/" + relayapi::PathEscape(Text(args, key));
}

mcp::ToolResult FromRecord(tw::Result<json::object> r) {
  if (!r) return mcp::ToolResult::Error(r.error().message());
  return mcp::ToolResult::Structured(std::move(*r));
}

mcp::ToolResult FromBackend(tw::Result<std::string> r) {
  if (!r) return mcp::ToolResult::Error(r.error().message());
  return mcp::ToolResult::Text(OkIfEmpty(std::move(*r)));
}

}  // namespace

std::string ParentOf(const std::string& dataDir) {
  // Either separator counts. For example, "/srv/app/.kelpford/data" gives "/srv/app/.kelpford",
  // while "data" (no separator) and "/data" (separator at 0) both give ".".
  size_t at = dataDir.find_last_of("/\\");
  if (at == std::string::npos || at == 0) return ".";
  return dataDir.substr(0, at);
}

// backend_ gets the same data directory, so Status and Backend read the same state file.
Agent::Agent(tw::core::App& app, std::string relayFlag, std::string version)
    : dataDir_(app.DataDir()),
      relayFlag_(std::move(relayFlag)),
      version_(std::move(version)),
      backend_(app, app.DataDir()) {}

std::unique_ptr<mcp::Server> Agent::NewServer() {
  auto s = std::make_unique<mcp::Server>(mcp::ServerInfo{"kelpford", version_, texts::kInstructions});
  // record registers a tool with an output schema whose handler yields a JSON object; backend
  // registers one without an output schema that yields the backend's text. Both capture this and
  // fn by value; s is captured by reference and used only while NewServer runs.
  auto record = [&](const char* name, const char* description, json::object in, json::object out, auto fn) {
    s->AddTool({name, description, std::move(in), std::move(out),
                [this, fn](const json::object& args) { return FromRecord(fn(this, args)); }});
  };
  auto backend = [&](const char* name, const char* description, json::object in, auto fn) {
    s->AddTool({name, description, std::move(in), std::nullopt,
                [this, fn](const json::object& args) { return FromBackend(fn(this, args)); }});
  };
  record("status", texts::kStatus, schemas::Empty(), schemas::StatusOutput(),
         [](Agent* a, const json::object&) { return a->Status(); });
  record("create_backend", texts::kCreateBackend, schemas::CreateBackend(), schemas::PendingOutput(),
         [](Agent* a, const json::object& args) { return a->CreateBackend(args); });
  record("check_pairing", texts::kCheckPairing, schemas::Empty(), schemas::PairingOutput(),
         [](Agent* a, const json::object&) { return a->CheckPairing(); });
  record("connect", texts::kConnect, schemas::Connect(), schemas::PairingOutput(),
         [](Agent* a, const json::object& args) { return a->Connect(args); });
  record("list_collections", texts::kListCollections, schemas::Empty(), schemas::CollectionsOutput(),
         [](Agent* a, const json::object&) { return a->ListCollections(); });
  backend("get_collection", texts::kGetCollection, schemas::CollectionRef(),
          [](Agent* a, const json::object& args) { return a->GetCollection(args); });
  backend("create_collection", texts::kCreateCollection, schemas::NewCollection(),
          [](Agent* a, const json::object& args) { return a->CreateCollection(args); });
  backend("update_collection", texts::kUpdateCollection, schemas::CollectionChange(),
          [](Agent* a, const json::object& args) { return a->UpdateCollection(args); });
  backend("delete_collection", texts::kDeleteCollection, schemas::CollectionRef(),
          [](Agent* a, const json::object& args) { return a->DeleteCollection(args); });
  backend("list_records", texts::kListRecords, schemas::RecordList(),
          [](Agent* a, const json::object& args) { return a->ListRecords(args); });
  backend("create_record", texts::kCreateRecord, schemas::NewRecord(),
          [](Agent* a, const json::object& args) { return a->CreateRecord(args); });
  backend("update_record", texts::kUpdateRecord, schemas::RecordChange(),
          [](Agent* a, const json::object& args) { return a->UpdateRecord(args); });
  backend("delete_record", texts::kDeleteRecord, schemas::RecordRef(),
          [](Agent* a, const json::object& args) { return a->DeleteRecord(args); });
  return s;
}

std::string Agent::DocsLink(const std::string& relay) const {
  // Any failure (a bad relay URL, no answer within 3 seconds, no site URL) gives an empty link, so
  // status still answers, just without docs.
  auto client = relayapi::NewClient(relay, "");
  if (!client) return "";
  auto [ctx, cancel] = tw::context::WithTimeout(tw::Context::Background(), kInfoLimit);
  auto info = client->Info(ctx);
  cancel();
  if (!info || info->SiteURL.empty()) return "";
  return info->SiteURL + "/llms.txt";
}

tw::Result<json::object> Agent::Status() {
  auto state = ReadState(dataDir_);
  if (!state) return tw::Fail(state.error());
  json::object o;
  o["dataDir"] = dataDir_;
  o["linked"] = state->Linked();
  if (!state->App.empty()) o["app"] = state->App;
  if (!state->AppURL.empty()) o["appURL"] = state->AppURL;
  // The relay recorded in the state file wins over the one the command was started with.
  std::string relay = state->Relay.empty() ? relayFlag_ : state->Relay;
  if (!relay.empty()) o["relay"] = relay;
  // The default recheck=true makes every status call run a fresh health check.
  auto local = backend_.LocalURL(tw::Context::Background());
  o["serverRunning"] = bool(local);
  if (local) o["localURL"] = *local;
  const device::PendingPairing* pending = nullptr;
  // An expired pending pairing counts as none, both for pendingApproval and for choosing the next
  // step.
  if (state->Pending && SysClock::now() < state->Pending->Expires) pending = &*state->Pending;
  if (pending) {
    o["pendingApproval"] = json::object{
        {"approveURL", pending->ApproveURL}, {"code", pending->Code}, {"expires", device::FormatTime(pending->Expires)}};
  }
  if (!relay.empty()) {
    if (std::string docs = DocsLink(relay); !docs.empty()) o["docs"] = docs;
  }
  // The hint is chosen in this order: a live pending approval, then not linked, then linked and
  // running, then linked but not running.
  if (pending) {
    o["next"] = "Ask the owner to open " + pending->ApproveURL + " and approve, then call check_pairing.";
  } else if (!state->Linked()) {
    o["next"] = "Call create_backend with a name (the owner approves in the browser), or connect with a code from the "
                "web app.";
  } else if (local) {
    o["next"] = "Ready: shape the data with the collection tools; the app uses " + state->AppURL + ".";
  } else {
    o["next"] = "Start the backend: run `kelpford serve` in " + ParentOf(dataDir_) +
                " (or `kelpford service install` to keep it running).";
  }
  return o;
}

tw::Result<std::string> Agent::RelayOf(const json::object& args) const {
  // An explicit relay argument wins; otherwise device::RelayFor decides from the data directory
  // and the startup relay.
  if (std::string relay = Text(args, "relay"); !relay.empty()) return relay;
  return device::RelayFor(dataDir_, relayFlag_);
}

tw::Result<json::object> Agent::CreateBackend(const json::object& args) {
  auto state = ReadState(dataDir_);
  if (!state) return tw::Fail(state.error());
  if (state->Linked()) {
    return tw::Fail(fmt::format(
        "this device already serves {} ({}); to move it to another backend, use connect with a code from the web app",
        state->App, state->AppURL));
  }
  auto relay = RelayOf(args);
  if (!relay) return tw::Fail(relay.error());
  auto [ctx, cancel] = tw::context::WithTimeout(tw::Context::Background(), kRelayLimit);
  auto pending = device::StartPairing(ctx, *relay, dataDir_, Text(args, "name"));
  cancel();
  if (!pending) return tw::Fail(pending.error());
  return json::object{
      {"approveURL", pending->ApproveURL}, {"code", pending->Code}, {"expires", device::FormatTime(pending->Expires)}};
}

tw::Result<json::object> Agent::CheckPairing() {
  auto [ctx, cancel] = tw::context::WithTimeout(tw::Context::Background(), kRelayLimit);
  auto check = device::CheckPairing(ctx, dataDir_, Discard());
  cancel();
  if (!check) return tw::Fail(check.error());
  json::object o;
  o["status"] = check->Status;
  // Any status other than expired or approved is reported as still waiting.
  if (check->Status == "expired") {
    o["next"] = "The code expired; call create_backend again.";
  } else if (check->Status == "approved") {
    if (!check->State.App.empty()) o["app"] = check->State.App;
    if (!check->State.AppURL.empty()) o["appURL"] = check->State.AppURL;
    o["next"] = "Linked. If the backend isn't running yet, start it with `kelpford serve` in " + ParentOf(dataDir_) +
                ". The owner can see the backup recovery code with `kelpford backup recovery-code`.";
  } else {
    o["next"] = "Still waiting for the owner to approve; check again in a little while.";
  }
  return o;
}

tw::Result<json::object> Agent::Connect(const json::object& args) {
  auto relay = RelayOf(args);
  if (!relay) return tw::Fail(relay.error());
  auto [ctx, cancel] = tw::context::WithTimeout(tw::Context::Background(), kRelayLimit);
  // On success the status is always reported as approved; a failure from device::Connect is passed
  // on as the error.
  auto state = device::Connect(ctx, *relay, Text(args, "code"), dataDir_, Discard());
  cancel();
  if (!state) return tw::Fail(state.error());
  json::object o;
  o["status"] = "approved";
  if (!state->App.empty()) o["app"] = state->App;
  if (!state->AppURL.empty()) o["appURL"] = state->AppURL;
  o["next"] = "Linked. Start the backend with `kelpford serve` in " + ParentOf(dataDir_) +
              ". The owner can see the backup recovery code with `kelpford backup recovery-code`.";
  return o;
}

tw::Result<json::object> Agent::ListCollections() {
  // Only one page is read, with up to 500 collections asked for.
  auto body = backend_.Call(tw::Context::Background(), "GET", "/api/collections", {{"perPage", "500"}});
  if (!body) return tw::Fail(body.error());
  boost::system::error_code ec;
  json::value answer = json::parse(*body, ec);
  const json::value* items = nullptr;
  if (!ec && answer.is_object()) items = answer.get_object().if_contains("items");
  // A body that isn't JSON, or has no items array, is an error rather than an empty list.
  if (!items || !items->is_array()) return tw::Fail(std::string("reading the backend's collections: not a list"));

  json::array list;
  for (const auto& item : items->get_array()) {
    if (!item.is_object()) continue;
    const auto& c = item.get_object();
    std::string name = Text(c, "name");
    // Collections whose names start with "_", such as _superusers, are left out.
    if (name.starts_with("_")) continue;
    json::array fields;
    if (auto* fs = c.if_contains("fields"); fs && fs->is_array()) {
      for (const auto& f : fs->get_array()) {
        if (!f.is_object()) continue;
        const auto& fo = f.get_object();
        std::string fname = Text(fo, "name");
        auto* system = fo.if_contains("system");
        // System fields are dropped except id, so id is the only system field listed.
        if (system && system->is_bool() && system->get_bool() && fname != "id") continue;
        json::object summary{{"name", fname}, {"type", Text(fo, "type")}};
        // required appears only when true, which matches its being optional in the output schema.
        if (auto* req = fo.if_contains("required"); req && req->is_bool() && req->get_bool()) summary["required"] = true;
        fields.push_back(std::move(summary));
      }
    }
    json::object rules;
    for (const char* rule : {"listRule", "viewRule", "createRule", "updateRule", "deleteRule"}) {
      auto* r = c.if_contains(rule);
      // A rule is copied as the backend sent it and a missing one becomes null, so all five keys
      // are always present, as the output schema requires.
      rules[rule] = r ? *r : json::value(nullptr);
    }
    list.push_back(json::object{
        {"name", name}, {"type", Text(c, "type")}, {"fields", std::move(fields)}, {"rules", std::move(rules)}});
  }
  return json::object{{"collections", std::move(list)}};
}

tw::Result<std::string> Agent::GetCollection(const json::object& args) {
  return backend_.Call(tw::Context::Background(), "GET", CollectionPath(args, "name"));
}

tw::Result<std::string> Agent::CreateCollection(const json::object& args) {
  // at() has no fallback; this relies on the input schema requiring "collection", as the later
  // calls rely on "changes" and "data".
  return backend_.Call(tw::Context::Background(), "POST", "/api/collections", {}, &args.at("collection"));
}

tw::Result<std::string> Agent::UpdateCollection(const json::object& args) {
  return backend_.Call(tw::Context::Background(), "PATCH", CollectionPath(args, "name"), {}, &args.at("changes"));
}

tw::Result<std::string> Agent::DeleteCollection(const json::object& args) {
  return backend_.Call(tw::Context::Background(), "DELETE", CollectionPath(args, "name"));
}

tw::Result<std::string> Agent::ListRecords(const json::object& args) {
  Query q;
  if (std::string filter = Text(args, "filter"); !filter.empty()) q.emplace_back("filter", filter);
  if (std::string sort = Text(args, "sort"); !sort.empty()) q.emplace_back("sort", sort);
  // A zero, negative or missing page or perPage is left to the backend's default. perPage is
  // capped at 200, so 1000 becomes 200.
  if (int64_t page = Int(args, "page"); page > 0) q.emplace_back("page", std::to_string(page));
  if (int64_t perPage = Int(args, "perPage"); perPage > 0) {
    q.emplace_back("perPage", std::to_string(std::min(perPage, kMaxPerPage)));
  }
  // EncodeQuery sorts by key, so the query always reads filter, page, perPage, sort in that order,
  // whatever order they were added in.
  return backend_.Call(tw::Context::Background(), "GET", CollectionPath(args, "collection") + "/records", q);
}

tw::Result<std::string> Agent::CreateRecord(const json::object& args) {
  return backend_.Call(tw::Context::Background(), "POST", CollectionPath(args, "collection") + "/records", {},
                       &args.at("data"));
}

tw::Result<std::string> Agent::UpdateRecord(const json::object& args) {
  return backend_.Call(tw::Context::Background(), "PATCH",
                       CollectionPath(args, "collection") + "/records/" + relayapi::PathEscape(Text(args, "id")), {},
                       &args.at("data"));
}

tw::Result<std::string> Agent::DeleteRecord(const json::object& args) {
  return backend_.Call(tw::Context::Background(), "DELETE",
                       CollectionPath(args, "collection") + "/records/" + relayapi::PathEscape(Text(args, "id")));
}

}  // namespace kelpford::agent
