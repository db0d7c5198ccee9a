// Framework answers turned into posture product entries: the five framework categories a
// products bitmask selects, each product's state and version, and the mock report that a JSON
// document stands in for the framework with. The same code runs in the daemon and in the
// posture worker program.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "ILogger.h"
#include "posture-report.h"
#include "vesk-unique.h"

// (method, category, signature, out: result code) -> the parsed answer or none, with the
// meaning of OpswatWrapper::query.
using posture_query_fn =
    std::function<vesk::cjson_ptr(int method, int category, int signature, int* result_code)>;

// Category outcome.
enum posture_category_status : int {
  POSTURE_CATEGORY_OK = 0,
  POSTURE_CATEGORY_NOT_COLLECTABLE = 1,
  POSTURE_CATEGORY_FAILED = 2,
};

// The bits of the products bitmask that the framework collects (types 1, 2, 3, 5 and 8).
constexpr uint64_t POSTURE_FRAMEWORK_PRODUCTS = 0x97;
// The product id whose state is always asked as "running".
constexpr uint32_t POSTURE_RUNNING_STATE_PRODUCT_ID = 3617;
// A category that gets no answer is asked this many times, `retry_pause` apart.
constexpr int POSTURE_CATEGORY_ATTEMPTS = 10;

// Collects every selected category into a new report; the status is 0 when every category
// succeeded and 1 otherwise, 11 (no report) when memory ran out and 7 (no report) on any
// other exception.
std::unique_ptr<posture_report> vesk_dev_posture_worker_collect(
    vesk::rt::ILogger& logger, uint64_t products_bitmask, bool skip_rtp_check,
    const posture_query_fn& query, uint32_t* status,
    std::chrono::milliseconds retry_pause = std::chrono::seconds(1));

// One category of product type `type` with the state method `state_method`.
void collect_product_type(vesk::rt::ILogger& logger, int type, int state_method,
                          posture_report* report, posture_category_status* status,
                          const posture_query_fn& query,
                          std::chrono::milliseconds retry_pause = std::chrono::seconds(1));

// A report from a mock document: `mock` is a file path, or the JSON text itself when no
// file of that name can be read. Status 25 (no report) for a document that does not parse.
std::unique_ptr<posture_report> vesk_dev_posture_run_test(uint64_t categories_bitmask,
                                                          const char* mock, uint32_t* status);
