// Runs one posture collection as the daemon does, from wherever the test copied this program
// (so the worker program is looked for next to it), and prints the status and the report's
// JSON. Arguments: products bitmask, spawn flag (0 or 1), maximum wait in seconds, log file.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "platform/linux/vesk-linux-logging.h"
#include "posture-run.h"
#include "vesk-log.h"

namespace {

int device_info_fill(void*, device_info* info) {
  info->os_type = 3;
  std::strcpy(info->os_version, "12");
  std::strcpy(info->client_version_name, "1.0.0");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s bitmask spawn max-wait log-file\n", argv[0]);
    return 2;
  }
  linux_set_log_file_path(argv[4]);
  linux_init_logs();
  set_file_log_level(LOG_LEVEL_VERBOSE);
  set_global_log_level(LOG_LEVEL_NUM);
  vesk_dev_posture_init_locks();
  vesk_start_device_posture();  // as the daemon does at start

  vesk_dev_posture_config_t config;
  config.posture_config_version = 7;
  config.posture_products_bitmask = std::strtoull(argv[1], nullptr, 10);
  config.spawn_process = std::strcmp(argv[2], "1") == 0;
  std::unique_ptr<posture_report> report;
  uint32_t status = 0;
  vesk_dev_posture_run(&report, nullptr, device_info_fill, false, true, nullptr, nullptr, &config,
                       COLLECT_POSTURE_INITIATOR_PERIODIC,
                       static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10)), &status);
  std::printf("status=%u\n%s\n", status, report ? dump_pb_report_to_string(*report).c_str() : "");
  vesk_stop_device_posture();
  vesk_dev_posture_destroy_locks();
  linux_term_logs();
  return 0;
}
