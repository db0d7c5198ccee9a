/*
 * Parses the daemon's options with boost program_options and, when a configuration directory is
 * given, checks that its two JSON files are there. Help, a parse error and a missing file all end
 * in the same true result; false lets the program go on. The options are copied into args only
 * after parsing succeeded and help was not asked for.
 */
#include "CommandLine.h"

#include <boost/program_options.hpp>
#include <exception>
#include <filesystem>
#include <ostream>
#include <system_error>

#include "TunnelApi.h"

namespace vesk::dem {

namespace po = boost::program_options;

namespace {

constexpr unsigned kLineLength = 80;
constexpr unsigned kMinDescriptionColumn = 40;

po::options_description options() {
  po::options_description description("Allowed options", kLineLength, kMinDescriptionColumn);
  description.add_options()("help", "produce help message")("debug", "enable debug mode")(
      "config-path", po::value<std::string>(),
      "Configuration directory, must include files: dem_configuration.json and "
      "office_info.json")("standalone", "Run in standalone mode - no need for SDP service")(
      "log-file", po::value<std::string>(), "set log file location");
  return description;
}

// True when the file is missing: anything at the path counts as there (a directory, a dangling
// link). A directory that cannot be searched counts as missing.
bool reportMissing(const std::filesystem::path& directory, const char* file, std::ostream& err) {
  const std::filesystem::path path = directory / file;
  std::error_code error;
  // symlink_status looks at the path itself and does not follow a link there, and with the
  // error_code it reports a failure instead of throwing.
  const std::filesystem::file_status status = std::filesystem::symlink_status(path, error);
  if (!error && std::filesystem::exists(status)) return false;
  err << "Error: Configuration file not found: " << path << "\n"
      << "copy from: https://" << tunnelApiSetting() << "/" << file << "\n";
  return true;
}

}  // namespace

bool parseCommandLine(int argc, const char* const argv[], CommandLineArguments& args,
                      std::ostream& out, std::ostream& err) {
  const po::options_description description = options();
  po::variables_map values;
  try {
    po::store(po::parse_command_line(argc, argv, description), values);
    po::notify(values);
  } catch (const std::exception& e) {
    // Not only syntax errors: an unknown option, a missing value or one given twice as well.
    err << "Error: " << e.what() << "\n";
    return true;
  }
  if (values.count("help") != 0) {
    out << description << "\n";
    return true;
  }
  args.debug = values.count("debug") != 0;
  args.standalone = values.count("standalone") != 0;
  // Without the option the field keeps what the caller put there, unlike the two flags above,
  // which are overwritten on each successful parse.
  if (values.count("log-file") != 0) args.log_file = values["log-file"].as<std::string>();
  if (values.count("config-path") != 0) {
    args.config_directory = values["config-path"].as<std::string>();
  }
  if (!args.config_directory.empty()) {
    const std::filesystem::path directory(args.config_directory);
    // The first missing file ends the check: with both absent, only dem_configuration.json is
    // reported.
    if (reportMissing(directory, "dem_configuration.json", err)) return true;
    if (reportMissing(directory, "office_info.json", err)) return true;
  }
  return false;
}

}  // namespace vesk::dem
