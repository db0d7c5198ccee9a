// The connection cache as network awareness sees it: the context's IConnectionCache over a
// ConnectionCacheManager of steering, and the office-configuration fetch the cache's updater
// thread uses. Whoever creates a context's cache manager wires it with these two.
#pragma once

#include <memory>
#include <optional>

#include "ConnectionCacheManager.h"
#include "vesk-network-state.h"

// The manager as the preflight's cache; it shares ownership of the manager.
std::shared_ptr<vesk::vesklib::IConnectionCache> network_connection_cache(
    std::shared_ptr<vesk::vesklib::ConnectionCacheManager> manager);

// The office fields of the tunnel API's answer on the system's default network, fetched by a
// collector of its own; none when the fetch failed. For the manager's fetch_office_config.
std::optional<vesk::vesklib::connection_cache_office_config> network_fetch_office_config();

struct VeskContext;
// Gives a context being built its cache manager (from its work folder, account id and
// connection-cache settings) and sets both network.connection_cache_manager and
// network.connection_cache over it. The library's create_connection_cache hook.
void network_create_connection_cache(VeskContext* context);
