// The monitoring daemon's schema files by import path, each after the files it imports: what
// its program registers, what the contract covers and what the schema tests walk.
#pragma once

#include <string>
#include <vector>

namespace vesk_dem_schema_test {

inline const std::vector<std::string>& monitoring_schema_files() {
  static const std::vector<std::string> files = {
      "spm.proto",
      "types.proto",
      "central_pwd_mgmt.proto",
      "notifications.proto",
      "proto/dataflow/enums.proto",
      "measures_dem_client.proto",
      "measures_dem.proto",
      "proto/dataflow/measures/producers/traceroute_measure.proto",
      "proto/dataflow/measures/producers/probe_measure.proto",
      "proto/dataflow/measures/producers/riskscore_measure.proto",
      "proto/dataflow/measures/producers/device_management_measures.proto",
      "proto/dataflow/measures/producers/oob_ucaas_measure.proto",
      "proto/dataflow/measures/producers/ai_security_measure.proto",
      "proto/dataflow/measures/measures.proto"};
  return files;
}

}  // namespace vesk_dem_schema_test
