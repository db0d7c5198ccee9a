// The daemon's directories on the two flavours of Linux it runs on: ordinary distributions and
// IGEL OS, whose system partitions are read-only and where the client lives under a writable
// service directory. Nothing else decides between the flavours except through
// platform_is_igel().
#pragma once

#include <string>

enum platform_flavor : int {
  PLATFORM_FLAVOR_GENERIC = 0,
  PLATFORM_FLAVOR_IGEL = 1,
};

// The group whose members may use the command channel and read the client's shared files.
constexpr char kClientGroupName[] = "vesk-client";

struct platform_paths {
  int flavor;
  std::string log_dir;
  std::string daemon_log_path;
  std::string opt_dir;  // configuration and credential files
  std::string user_dir;
  std::string ui_log_dir;
  std::string run_dir;  // the local sockets
};

// The process's path set, built on first use (concurrent first callers wait for it); the
// pointers stay valid for the life of the process.
const platform_paths* platform_paths_get();
const char* platform_log_dir();
const char* platform_daemon_log_path();
const char* platform_opt_dir();
const char* platform_user_dir();
const char* platform_ui_log_dir();
const char* platform_run_dir();
bool platform_is_igel();

// "Generic", "IgelOS", or "Unknown" for any other value.
const char* platform_flavor_name(int flavor);
