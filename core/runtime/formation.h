// Deployment groups of the provider's PoPs (formations) and their coarser environment classes.
#pragma once

#include <cstdint>

typedef int formation_t;

constexpr formation_t FORMATION_PRODUCTION = 0;
constexpr formation_t FORMATION_UNKNOWN = 24;
constexpr int ENVIRONMENT_UNKNOWN = 6;

// The connect target of the tunnel engine; only its first field, the NUL-terminated PoP
// server name, is read here.
struct connect_arg;

const char* formation_to_str(uint32_t formation);
formation_t formation_from_char(char code);
formation_t formation_from_str(const char* name);
formation_t formation_from_server(const connect_arg* target, const char* formation_name);
// The same rules on the server name text itself.
formation_t formation_from_server_name(const char* server, const char* formation_name);
int formation_to_environment(formation_t formation);
const char* environment_to_str(int environment);

bool formation_verify_total_formation_strs_and_chars();
bool formation_verify_total_environment_strs();
