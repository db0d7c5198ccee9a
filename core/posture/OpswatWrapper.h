// The only caller of the posture framework: sets it up once, keeps its version text, answers
// product queries as parsed JSON and tears it down. Not locked: in the daemon every query runs
// inside a posture run that holds the running guard (posture-run.h).
#pragma once

#include <string>

#include "ILogger.h"
#include "vesk-unique.h"

class OpswatWrapper {
 public:
  // Sets the framework up at once; initialised() tells whether that worked.
  explicit OpswatWrapper(vesk::rt::ILogger& logger);
  ~OpswatWrapper();
  OpswatWrapper(const OpswatWrapper&) = delete;
  OpswatWrapper& operator=(const OpswatWrapper&) = delete;

  // One framework query; the parsed answer, or none. The result code (when asked for) is -1
  // when the wrapper is not initialised, the framework's code when it is negative, and 0
  // otherwise, also when the answer was not JSON.
  vesk::cjson_ptr query(int method, int category, int signature, int* result_code = nullptr);
  // Idempotent; the wrapper is uninitialised afterwards.
  void teardown();

  bool initialised() const { return initialised_; }
  const std::string& version() const { return version_; }

 private:
  void init();
  void parseOesisVersion(const std::string& text);

  vesk::rt::ILogger& logger_;
  bool initialised_ = false;
  std::string version_;
};

// The narrow copy of a framework text: every character below 128 kept, every other one a space.
std::string waapi_narrow_copy(const wchar_t* text);
// The text's bytes (four per character) in standard base64, for diagnostics.
std::string waapi_raw_copy(const wchar_t* text);
