// The command line of vesk-demd.
#pragma once

#include <iosfwd>
#include <string>

namespace vesk::dem {

struct CommandLineArguments {
  bool debug = false;
  std::string log_file;          // empty: the log manager's default file
  std::string config_directory;  // holds dem_configuration.json and office_info.json
  bool standalone = false;       // run without the client daemon
};

// Fills args from the command line; true when the program must end now with status 1 (help
// shown, a malformed command line, a configuration file missing). Writes only to the two
// streams: nothing is logged, no log file exists yet.
bool parseCommandLine(int argc, const char* const argv[], CommandLineArguments& args,
                      std::ostream& out, std::ostream& err);

}  // namespace vesk::dem
