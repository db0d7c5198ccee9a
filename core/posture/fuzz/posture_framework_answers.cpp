// Answers of the posture framework as the collection reads them: the wide text narrowed and
// parsed, then walked for products, states, versions and disk volumes. The input holds two
// answers split at the first NUL byte: the category answer, then the answer every product
// query gets. Each byte stands for one wide character.
#include <cstdlib>
#include <cwchar>
#include <string>

#include "OpswatWrapper.h"
#include "fuzz_support.h"
#include "posture-collect.h"
#include "posture-status.h"
#include "vesk-unique.h"

namespace {

class QuietLogger : public vesk::rt::ILogger {
 public:
  void log(vesk::rt::LogLevel, const char*, int, const char*, ...) override {}
};

std::wstring widen(std::string_view text) {
  std::wstring wide;
  for (char c : text) wide.push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  return wide;
}

// What the wrapper hands the collection for one framework answer.
vesk::cjson_ptr parse(const std::wstring& answer) {
  // The framework's text ends at its first NUL character.
  const std::string narrow = waapi_narrow_copy(answer.c_str());
  if (narrow.size() != std::wcslen(answer.c_str())) std::abort();
  for (char c : narrow)
    if (static_cast<unsigned char>(c) >= 128) std::abort();
  (void)waapi_raw_copy(answer.c_str());
  return vesk::cjson_ptr(cJSON_ParseWithOpts(narrow.c_str(), nullptr, true));
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  vesk::fuzz::quiet_logs();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto [category, product] = vesk::fuzz::split_at_nul(vesk::fuzz::as_text(data, size));
  const std::wstring category_answer = widen(category);
  const std::wstring product_answer = widen(product);
  const posture_query_fn query = [&](int method, int, int, int* code) {
    *code = 0;
    return parse(method == 0 ? category_answer : product_answer);
  };
  QuietLogger logger;
  uint32_t status = 99;
  const std::unique_ptr<posture_report> report = vesk_dev_posture_worker_collect(
      logger, POSTURE_FRAMEWORK_PRODUCTS, false, query, &status, std::chrono::milliseconds(0));
  if (!report || (status != POSTURE_RESULT_OK && status != POSTURE_RESULT_PARTIAL)) std::abort();
  for (const auto& entry : report->products()) {
    const int type = entry.type();
    if (type != 1 && type != 2 && type != 3 && type != 5 && type != 8) std::abort();
    if (entry.vendor_name().size() > 127 || entry.product_name().size() > 127) std::abort();
  }
  if (!report->IsInitialized()) std::abort();
  return 0;
}
