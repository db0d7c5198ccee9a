// Office-mode detection: whether the device sits at one of the customer's sites behind the
// maker's site appliance (an edgebox), where it builds no tunnel of its own. The tunnelless
// configuration API says what it sees; with the account and formation the client expects,
// that gives an office_mode_result. Logs on "network".
#pragma once

#include <cstdint>

#include "tunnelless-collector.h"
#include "vesk-network-state.h"

struct VeskContext;
struct connect_arg;
struct tunnel_info;

// The result from a configuration in hand. expected_account 0 accepts any account.
void office_mode_fill_result(uint32_t expected_account, int32_t formation,
                             const tunnelless_config_t& config, office_mode_result* out);

// Fetches a configuration (through the provided collector, or one of its own on the system's
// default network) and computes the result; 0 on success, else the collector's code with out
// left as it was.
int office_mode_detect(tunnelless_collector_instance* provided, uint32_t expected_account,
                       int32_t formation, bool private_ip_mode, office_mode_result* out);

// Chooses a collector (a private-address clone of the provided one, a reference on it, or a
// new one on the system's default network), fetches and copies its configuration, and
// releases what it chose.
int office_mode_get_or_create_collector(tunnelless_collector_instance* provided,
                                        bool private_ip_mode, tunnelless_config_t* out);

// The preflight's detection: into the context's office-mode result, then the result (or its
// absence, when detection failed) into the context's connection cache.
int office_mode_detect_and_cache(VeskContext* context, const connect_arg* args,
                                 vesk::vesklib::IConnectionCache* cache);

// The result's office flags (in office mode, the API's private address, tunnelless office mode)
// into a connection attempt's record.
void office_mode_copy_flags(const office_mode_result& result, tunnel_info* info);
