// The class-based client front's core as the request handler sees it: one slot per client
// command, in the order of the command table. Results are 0 or a negative ERR_* code; slots
// that answer fill the reply string only on success. The reserved slots are never dispatched.
#pragma once

#include <string>
#include <string_view>

namespace vesk {

class IClientCore {
 public:
  virtual ~IClientCore() = default;

  // packedConfiguration: the packed connection configuration of the command.
  virtual int connect(std::string_view packedConfiguration) = 0;
  virtual int disconnect() = 0;
  virtual int reserved4() = 0;
  virtual int getStatus(std::string& reply) = 0;
  virtual int getStatistics(std::string& reply) = 0;
  virtual int getVersion(std::string& reply) = 0;
  virtual int reserved8() = 0;
  virtual int reserved9() = 0;
  virtual int handleCaptivePortal(std::string_view payload) = 0;
  virtual int importCertificate(std::string_view packedConfiguration) = 0;
  virtual int addUser(std::string_view packedConfiguration) = 0;
  virtual int deleteUser(std::string_view packedConfiguration) = 0;
  virtual int getUsers(std::string_view packedConfiguration, std::string& reply) = 0;
  virtual int reserved15() = 0;
  virtual int setInitialPop(std::string_view payload) = 0;
  virtual int getInitialPop(std::string& reply) = 0;
  virtual int setOfficeMode(std::string_view payload) = 0;
  virtual int getOfficeMode(std::string& reply) = 0;
  virtual int setLogLevel(std::string_view payload) = 0;
  virtual int runDiagnostics(std::string& reply) = 0;
  virtual int createSupportArchive(std::string& reply) = 0;
  virtual int reserved23() = 0;
  virtual int updateClient(std::string_view payload) = 0;
  virtual int reserved25() = 0;
  virtual int reserved26() = 0;
};

}  // namespace vesk
