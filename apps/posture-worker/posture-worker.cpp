/*
 * Turns the command line into a product mask and flags, opens the log, runs one collection and
 * prints the report as JSON. The stages run in that order, and a usage or log failure returns its
 * own exit code before any collection starts. Messages for the caller go to standard error, which
 * leaves standard output to the report unless console logging or help is requested. The collection
 * status is carried through to the end and becomes the exit code.
 */
#include "posture-worker.h"

#include <spdlog/spdlog.h>

#include <boost/program_options.hpp>
#include <cstdint>
#include <iostream>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "OpswatWrapper.h"
#include "platform/spdlog/SpdLogManager.h"
#include "posture-collect.h"
#include "posture-status.h"
#include "vesk-log.h"

namespace po = boost::program_options;

namespace {

using vesk::rt::LogLevel;

// Used when neither selection option is given. A product with id n is bit n - 1, so this covers
// ids 1 to 16.
constexpr uint64_t kAllProducts = 0xffff;

// A products bitmask as the daemon writes it: decimal digits only.
struct decimal_mask {
  uint64_t value = 0;
};

// Found by program_options through argument-dependent lookup.
void validate(boost::any& value, const std::vector<std::string>& values, decimal_mask*, int) {
  // Throws when the option is given twice. The option has a type of its own because the library's
  // conversion to a plain unsigned integer accepts a minus sign and wraps the value.
  po::validators::check_first_occurrence(value);
  const std::string& text = po::validators::get_single_string(values);
  uint64_t mask = 0;
  bool ok = !text.empty();
  for (char c : text) {
    const auto digit = static_cast<uint64_t>(c - '0');
    // The limit is tested before multiplying, since the product itself could wrap. For
    // 18446744073709551616 the mask is 1844674407370955161 when the last digit 6 arrives; (max -
    // 6) / 10 is 1844674407370955160, so the text is refused, while a final 5 would still fit. For
    // a character that is no digit, the first two tests settle the matter before digit is used.
    if (c < '0' || c > '9' || mask > (std::numeric_limits<uint64_t>::max() - digit) / 10) {
      ok = false;
      break;
    }
    mask = mask * 10 + digit;
  }
  if (!ok) throw po::invalid_option_value(text);
  value = decimal_mask{mask};
}

struct product_name {
  const char* name;
  int id;
};
// A full name and its alias share one id, so either sets the same bit.
constexpr product_name kProducts[] = {
    {"antimalware", 1}, {"am", 1}, {"disk-encryption", 2},  {"de", 2},
    {"firewall", 3},    {"fw", 3}, {"patch-management", 5}, {"pm", 5},
    {"dlp", 8},
};

// Combines the bits of the listed names: "am,fw" has ids 1 and 3, giving 0x1 | 0x4 = 0x5. Repeated
// names change nothing. Unknown names cost a warning but do not stop the run, so the result can be
// 0.
uint64_t mask_from_products(const std::string& list) {
  uint64_t mask = 0;
  size_t start = 0;
  for (;;) {
    const size_t comma = list.find(',', start);
    const std::string name = list.substr(start, comma == std::string::npos ? comma : comma - start);
    bool known = false;
    for (const product_name& p : kProducts) {
      if (name == p.name) {
        mask |= uint64_t{1} << (p.id - 1);
        known = true;
        break;
      }
    }
    if (!known) std::cerr << "Warning: unknown product '" << name << "', ignoring." << std::endl;
    if (comma == std::string::npos) break;
    // After a trailing comma start equals the length, where substr still works and yields an empty
    // name, which is reported as unknown.
    start = comma + 1;
  }
  return mask;
}

}  // namespace

std::string reportToString(vesk::rt::ILogger& logger, const posture_report& report, bool pretty) {
  std::string json;
  if (posture_report_to_json(report, pretty, &json) != 0) {
    RT_LOG(logger, LogLevel::Error, "Failed to serialize posture report to JSON: %s",
           "the JSON printer refused the report");
  }
  return json;
}

int posture_worker_main(int argc, char** argv) {
  // Standard output carries the report and nothing else: the procedural log stays off it.
  set_global_log_level(LOG_LEVEL_NUM);

  po::options_description options("Allowed options", 80, 40);
  // clang-format off
  options.add_options()
      ("help,h", "produce help message")
      ("debug,d", "enable debug mode")
      ("log-file,l", po::value<std::string>(), "set log file location")
      ("log-to-console", "write log to standard output")
      ("pretty-print,p", "pretty-print JSON output")
      ("skip-rtp-check", "skip RTP check")
      ("bitmask,b", po::value<decimal_mask>(), "product selection bitmask (numeric)")
      ("products,P", po::value<std::string>(),
       "comma-separated product list; accepted names and short aliases:\n"
       "  antimalware (am), disk-encryption (de), firewall (fw),\n"
       "  patch-management (pm), dlp");
  // clang-format on
  po::variables_map vm;
  try {
    // Unknown options, absent arguments and the exception from validate() all surface here and end
    // as usage errors.
    po::store(po::parse_command_line(argc, argv, options), vm);
    po::notify(vm);
  } catch (const std::exception& e) {
    std::cerr << "Error: " << e.what() << std::endl;
    return POSTURE_WORKER_EXIT_USAGE;
  }
  if (vm.count("help") != 0) {
    std::cout << options << std::endl;
    // Help yields no report, so it does not end with 0.
    return POSTURE_WORKER_EXIT_USAGE;
  }
  if (vm.count("bitmask") != 0 && vm.count("products") != 0) {
    std::cerr << "Error: --bitmask and --products are mutually exclusive." << std::endl;
    return POSTURE_WORKER_EXIT_USAGE;
  }
  const bool debug = vm.count("debug") != 0;
  const bool log_to_console = vm.count("log-to-console") != 0;
  const bool pretty = vm.count("pretty-print") != 0;
  const bool skip_rtp_check = vm.count("skip-rtp-check") != 0;
  const std::string log_file = vm.count("log-file") != 0 ? vm["log-file"].as<std::string>() : "";

  uint64_t mask = kAllProducts;
  // Presence decides, not the value: "--bitmask 0" selects nothing and does not fall back to the
  // default.
  if (vm.count("bitmask") != 0) {
    mask = vm["bitmask"].as<decimal_mask>().value;
  } else if (vm.count("products") != 0) {
    mask = mask_from_products(vm["products"].as<std::string>());
  }

  std::unique_ptr<vesk::platform::SpdLogManager> log_manager;
  try {
    log_manager =
        std::make_unique<vesk::platform::SpdLogManager>(log_file, debug, "vesk_posture_worker");
    log_manager->setConsole(log_to_console);
  } catch (const std::exception& e) {
    std::cerr << "Log initialization failed: " << e.what() << ", use -l to set log file location"
              << std::endl;
    return POSTURE_WORKER_EXIT_LOG;
  }
  std::shared_ptr<vesk::rt::ILogger> logger = log_manager->getLogger("posture-worker");
  if (!logger) {
    std::cerr << "Log initialization failed: no logger, use -l to set log file location"
              << std::endl;
    return POSTURE_WORKER_EXIT_LOG;
  }
  if (debug) spdlog::set_level(spdlog::level::trace);
  RT_LOG(*logger, LogLevel::Info, "Starting DevicePostureWorker...");

  uint32_t status = POSTURE_RESULT_OK;
  {
    // The wrapper is built on *logger, so this block ends its life before the logger is released
    // below. The query lambda holds the wrapper by reference and must not be used outside the
    // block.
    OpswatWrapper wrapper(*logger);
    const posture_query_fn query = [&wrapper](int method, int category, int signature, int* code) {
      return wrapper.query(method, category, signature, code);
    };
    std::unique_ptr<posture_report> report =
        vesk_dev_posture_worker_collect(*logger, mask, skip_rtp_check, query, &status);
    if (report) {
      // Set after collection, so a report without products carries the version as well.
      report->set_oesis_version(wrapper.version());
      const std::string json = reportToString(*logger, *report, pretty);
      if (!json.empty()) {
        std::cout << json << std::endl;
      } else {
        // Replaces whatever the collector left, because the caller receives no report in this
        // case.
        status = POSTURE_RESULT_JSON_INVALID;
        std::cerr << "Empty report, failure" << std::endl;
      }
    } else {
      std::cerr << "Failed to collect products, report generation failed" << std::endl;
      // No report is never a success, whatever status the collector left.
      if (status == POSTURE_RESULT_OK) status = POSTURE_RESULT_UNEXPECTED_EXCEPTION;
    }
  }
  // The logger came from the manager and is let go first.
  logger.reset();
  log_manager.reset();
  return status == POSTURE_RESULT_OK ? 0
                                     : POSTURE_WORKER_EXIT_STATUS_BASE + static_cast<int>(status);
}
