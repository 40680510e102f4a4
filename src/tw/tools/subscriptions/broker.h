// Broker: the connected realtime clients by id. Safe for concurrent use.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "tw/tools/errors/error.h"
#include "tw/tools/subscriptions/client.h"

namespace tw::subscriptions {

using ClientPtr = std::shared_ptr<Client>;

class Broker {
 public:
  void Register(ClientPtr client);
  // Discards the client, then removes it; an unknown id does nothing.
  void Unregister(std::string_view id);
  // Fails with "no client associated with connection ID %q".
  Result<ClientPtr> ClientById(std::string_view id) const;
  // A copy of the map.
  std::unordered_map<std::string, ClientPtr> Clients() const;
  size_t TotalClients() const;
  // All clients in consecutive groups of `size` (less than 1 counts as 1),
  // the last group shorter; no clients, no groups.
  std::vector<std::vector<ClientPtr>> ChunkedClients(int size) const;

 private:
  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, ClientPtr> clients_;
};

}  // namespace tw::subscriptions
