/*
 * Keeps the connected clients in one map keyed by each client's id, behind a reader/writer lock
 * that lookups, copies and counts share and that Register and Unregister hold alone.
 */
#include "tw/tools/subscriptions/broker.h"

#include <mutex>

#include <fmt/format.h>

#include "tw/tools/types/quote.h"

namespace tw::subscriptions {

void Broker::Register(ClientPtr client) {
  std::unique_lock lk(mu_);
  std::string id = client->Id();
  // A client registered again under the same id takes the place of the earlier entry.
  clients_.insert_or_assign(std::move(id), std::move(client));
}

void Broker::Unregister(std::string_view id) {
  ClientPtr found;
  {
    std::unique_lock lk(mu_);
    auto it = clients_.find(std::string(id));
    if (it == clients_.end()) return;
    found = std::move(it->second);
    clients_.erase(it);
  }
  // Discard runs the client's wakeup callback, so it is called only after the broker's lock is
  // released.
  found->Discard();
}

Result<ClientPtr> Broker::ClientById(std::string_view id) const {
  std::shared_lock lk(mu_);
  auto it = clients_.find(std::string(id));
  if (it == clients_.end()) {
    return Fail(fmt::format("no client associated with connection ID {}", types::Quote(id)));
  }
  return it->second;
}

std::unordered_map<std::string, ClientPtr> Broker::Clients() const {
  std::shared_lock lk(mu_);
  return clients_;
}

size_t Broker::TotalClients() const {
  std::shared_lock lk(mu_);
  return clients_.size();
}

std::vector<std::vector<ClientPtr>> Broker::ChunkedClients(int size) const {
  const size_t n = size < 1 ? 1 : size_t(size);
  std::vector<std::vector<ClientPtr>> out;
  std::shared_lock lk(mu_);
  // Ceiling division: 5 clients in groups of 2 reserve 3 groups, filled 2, 2 and 1 in the map's
  // iteration order.
  out.reserve((clients_.size() + n - 1) / n);
  for (const auto& [id, c] : clients_) {
    if (out.empty() || out.back().size() == n) {
      out.emplace_back();
      out.back().reserve(n);
    }
    out.back().push_back(c);
  }
  return out;
}

}  // namespace tw::subscriptions
