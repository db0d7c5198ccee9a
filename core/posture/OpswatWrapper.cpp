#include "OpswatWrapper.h"

#include <cwchar>

#include "rt_utils.h"
#include "waapi.h"

namespace {

using vesk::rt::LogLevel;

// Result texts go back to the framework that made them.
using waapi_text = vesk::fn_unique_ptr<wchar_t, wa_api_free>;

constexpr size_t kRequestChars = 1024;

const wchar_t kSetupConfig[] =
    L"{\"config\":{\"enable_pretty_print\":false,\"online_mode\":false,"
    L"\"support_set_gid_protection\":true}}";

}  // namespace

std::string waapi_narrow_copy(const wchar_t* text) {
  std::string out;
  if (text == nullptr) return out;
  const size_t length = std::wcslen(text);
  out.reserve(length);
  for (size_t i = 0; i < length; i++) {
    const wchar_t c = text[i];
    out.push_back(c >= 0 && c < 128 ? static_cast<char>(c) : ' ');
  }
  return out;
}

std::string waapi_raw_copy(const wchar_t* text) {
  if (text == nullptr) return "";
  return vesk::rt::base64Encode(reinterpret_cast<const uint8_t*>(text),
                                std::wcslen(text) * sizeof(wchar_t));
}

OpswatWrapper::OpswatWrapper(vesk::rt::ILogger& logger) : logger_(logger) { init(); }

OpswatWrapper::~OpswatWrapper() { teardown(); }

void OpswatWrapper::init() {
  wchar_t* raw = nullptr;
  const int rc = wa_api_setup(kSetupConfig, &raw);
  const waapi_text result(raw);
  const std::string narrow = waapi_narrow_copy(result.get());
  if (!narrow.empty()) {
    parseOesisVersion(narrow);
    if (!version_.empty()) {
      RT_LOG(logger_, LogLevel::Info, "OESIS SDK initialized successfully, version: [%s]",
             version_.c_str());
    } else {
      RT_LOG(logger_, LogLevel::Error, "OPSWAT setup failed - result (origin, base64): %s",
             waapi_raw_copy(result.get()).c_str());
      RT_LOG(logger_, LogLevel::Error, "OPSWAT setup failed - result (after strncpy): %s",
             narrow.c_str());
    }
  }
  if (rc < 0) {
    RT_LOG(logger_, LogLevel::Error, "Setup failed with error code: %d", rc);
    return;
  }
  initialised_ = true;
}

void OpswatWrapper::parseOesisVersion(const std::string& text) {
  const vesk::cjson_ptr doc(cJSON_ParseWithOpts(text.c_str(), nullptr, true));
  if (!doc) {
    RT_LOG(logger_, LogLevel::Error, "received invalid config - failed to parse as JSON");
    return;
  }
  const cJSON* configs = cJSON_GetObjectItemCaseSensitive(doc.get(), "configs");
  if (configs == nullptr) {
    RT_LOG(logger_, LogLevel::Error, "received invalid config JSON - missing 'configs' field");
    return;
  }
  for (const cJSON* item = configs->child; item != nullptr; item = item->next) {
    if (!cJSON_IsObject(item)) continue;
    for (const cJSON* member = item->child; member != nullptr; member = member->next) {
      if (member->string != nullptr && std::string_view(member->string) == "version" &&
          cJSON_IsString(member)) {
        version_ = member->valuestring;
        return;
      }
    }
  }
  RT_LOG(logger_, LogLevel::Error, "received invalid config JSON - failed to find 'version'");
}

vesk::cjson_ptr OpswatWrapper::query(int method, int category, int signature, int* result_code) {
  if (result_code != nullptr) *result_code = -1;
  if (!initialised_) return nullptr;
  wchar_t request[kRequestChars];
  if (signature == 0) {
    std::swprintf(request, kRequestChars, L"{ \"input\" : { \"method\" : %d, \"category\" : %d } }",
                  method, category);
  } else if (method == 1000) {
    std::swprintf(request, kRequestChars,
                  L"{ \"input\" : { \"method\" : %d, \"signature\" : %d, "
                  L"\"skip_connection_check\" : true } }",
                  method, signature);
  } else {
    std::swprintf(request, kRequestChars,
                  L"{ \"input\" : { \"method\" : %d, \"signature\" : %d } }", method, signature);
  }
  wchar_t* raw = nullptr;
  const int rc = wa_api_invoke(request, &raw);
  const waapi_text result(raw);
  const std::string narrow = waapi_narrow_copy(result.get());
  if (rc < 0) {
    RT_LOG(logger_, LogLevel::Error, "OPSWAT query failed with error code: %d (%s)", rc,
           narrow.c_str());
    if (result_code != nullptr) *result_code = rc;
    return nullptr;
  }
  if (result_code != nullptr) *result_code = 0;
  vesk::cjson_ptr answer(cJSON_ParseWithOpts(narrow.c_str(), nullptr, true));
  if (!answer) {
    RT_LOG(logger_, LogLevel::Error,
           "OPSWAT query failed - received invalid JSON response (origin, base64): %s",
           waapi_raw_copy(result.get()).c_str());
    RT_LOG(logger_, LogLevel::Error,
           "OPSWAT query failed - received invalid JSON response: (copied) %s", narrow.c_str());
  }
  return answer;
}

void OpswatWrapper::teardown() {
  RT_LOG(logger_, LogLevel::Info, "Tearing down OPSWAT");
  if (!initialised_) {
    RT_LOG(logger_, LogLevel::Warning, "OPSWAT wrapper not initialized, return");
    return;
  }
  initialised_ = false;
  const int rc = wa_api_teardown();
  if (rc < 0) RT_LOG(logger_, LogLevel::Warning, "OPSWAT teardown failed with error code: %d", rc);
}
