// The configuration source of a stand-alone daemon: the two documents from files in its
// configuration directory ("dem_configuration.json" and "office_info.json"), read on the module's
// loop thread without suspending. The office information is read on every run with a fresh
// random revision, so every run asks for the DEM configuration, which is delivered the first
// time and then only after the file's modification time has moved on.
#pragma once

#include <time.h>

#include <filesystem>

#include "CommConfigUtils.h"
#include "ICommConfig.h"

namespace vesk::dem {

class mockCommConfig final : public ICommConfig {
 public:
  // Reads and parses the DEM configuration once.
  mockCommConfig(std::filesystem::path demConfigPath, std::filesystem::path officeInfoPath);

  // Always true (a file that is missing or does not parse leaves the record as it was), with a
  // revision from 0 to 9999.
  boost::asio::awaitable<CommResult<bool>> getDemConfig(OfficeInfo& info) override;
  // True with the file's configuration when it is new or changed and parses. Throws
  // std::system_error when the file's modification time cannot be read (it is gone).
  boost::asio::awaitable<CommResult<bool>> getSpmConfig(
      proto::SyntheticProbingConfig& config) override;
  // Forgets the stored configuration; a new one is delivered only once the file changes.
  void reset() override;
  void setTunnelApiIgnorePrivateIp(bool) override {}

  // Whether the DEM configuration file is to be read again: true on the process's first call.
  bool hasNewConfig() const;

 private:
  // Reads the DEM configuration into storedConfig_; on success also its modification time.
  bool loadDemConfig();

  proto::SyntheticProbingConfig storedConfig_;
  std::filesystem::path demConfigPath_;
  std::filesystem::path officeInfoPath_;
  bool parsedOk_ = false;
  timespec lastWriteTime_{0, -1};  // before any file's time until a parse succeeds
  CommConfigUtils utils_;
};

}  // namespace vesk::dem
