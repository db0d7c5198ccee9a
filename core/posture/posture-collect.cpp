#include "posture-collect.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "enums.pb.h"
#include "posture-status.h"
#include "vesk-log-modules.h"

namespace {

using vesk::rt::LogLevel;
namespace pb = proto::dtls_cmd_v2;

constexpr size_t kNameMax = 127;
constexpr int kMethodList = 0;
constexpr int kMethodVersion = 100;
constexpr int kMethodRunning = 101;
constexpr int kMethodAntimalwareEnabled = 1000;
constexpr int kMethodFirewallEnabled = 1007;
constexpr int kMethodDiskEncryption = 1009;
constexpr int kVersionProperty = 1;
constexpr int kEncryptedPartitionProperty = 2;

struct category {
  int type;
  const char* name;  // in the worker's log lines
  int framework_category;
  int state_method;  // anti-malware: the skip flag decides
  uint64_t bit() const { return uint64_t{1} << (type - 1); }
};

// Collection order.
constexpr category kCategories[] = {
    {proto::antimalware, "antimalware", 5, kMethodAntimalwareEnabled},
    {proto::firewall, "firewall", 7, kMethodFirewallEnabled},
    {proto::disk_encryption, "disk encryption", 3, kMethodDiskEncryption},
    {proto::patch_management, "patch management", 12, kMethodRunning},
    {proto::dlp, "DLP", 11, kMethodRunning},
};

const category* category_of(int type) {
  for (const category& c : kCategories)
    if (c.type == type) return &c;
  return nullptr;
}

std::string type_name(int type) {
  if (!proto::device_posture_product_type_IsValid(type)) return "UNKNOWN";
  return proto::device_posture_product_type_Name(
      static_cast<proto::device_posture_product_type>(type));
}

int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool named(const cJSON* item, const char* name) {
  return item->string != nullptr && std::strcmp(item->string, name) == 0;
}

// Numbers of an answer, clamped to the field's range (a negative or absurd value is no
// reason to fail a collection).
uint64_t timing_of(const cJSON* item) {
  const double v = item->valuedouble;
  if (!(v > 0)) return 0;
  return v >= 1.8e19 ? UINT64_MAX : static_cast<uint64_t>(v);
}

uint32_t u32_of(const cJSON* item) {
  const double v = item->valuedouble;
  if (!(v > 0)) return 0;
  return v >= 4294967295.0 ? UINT32_MAX : static_cast<uint32_t>(v);
}

std::string text_of(const cJSON* item, size_t max) {
  return std::string(item->valuestring, strnlen(item->valuestring, max));
}

void add_property(pb::DevicePostureProduct* product, int id, const std::string& value) {
  pb::DevicePostureProperty* property = product->add_properties();
  property->set_id(static_cast<pb::device_posture_property_id>(id));
  property->set_value(value);
}

// The product being read from a category answer.
struct framework_product {
  int signature = 0;
  uint32_t vendor_id = 0;
  uint32_t product_id = 0;
  std::string vendor_name;
  std::string product_name;
};

// What one category answer's walk shares.
struct category_walk {
  vesk::rt::ILogger& logger;
  const posture_query_fn& query;
  posture_report* report;
  int type;
  int state_method;
  int code;         // 0 once a product list was seen
  uint64_t timing;  // milliseconds the framework says it spent
};

void read_id_and_name(const cJSON* object, uint32_t* id, std::string* name) {
  for (const cJSON* m = object->child; m != nullptr; m = m->next) {
    if (named(m, "id") && cJSON_IsNumber(m)) {
      *id = u32_of(m);
    } else if (named(m, "name") && cJSON_IsString(m)) {
      *name = text_of(m, kNameMax);
    }
  }
}

void parse_disk_encryption_data(category_walk& walk, const cJSON* result) {
  bool encryption_active = false;
  bool fully_encrypted = false;
  const cJSON* locations = nullptr;
  for (const cJSON* m = result->child; m != nullptr; m = m->next) {
    if (named(m, "encryption_active") && cJSON_IsBool(m)) encryption_active = cJSON_IsTrue(m);
    if (named(m, "fully_encrypted") && cJSON_IsBool(m)) fully_encrypted = cJSON_IsTrue(m);
    if (named(m, "locations") && cJSON_IsArray(m)) locations = m;
  }
  if (locations == nullptr) return;
  const size_t count = static_cast<size_t>(cJSON_GetArraySize(locations));
  if (count > POSTURE_MAX_ENCRYPTED_VOLUMES) {
    RT_LOG(walk.logger, LogLevel::Error,
           "too many disk encryption path (%zu) up to: (%d) - Discarding all the rest", count,
           static_cast<int>(POSTURE_MAX_ENCRYPTED_VOLUMES));
  }
  std::vector<posture_volume> volumes;
  for (const cJSON* l = locations->child;
       l != nullptr && volumes.size() < POSTURE_MAX_ENCRYPTED_VOLUMES; l = l->next) {
    posture_volume volume{"", nullptr};
    for (const cJSON* m = l->child; m != nullptr; m = m->next) {
      if (named(m, "path") && cJSON_IsString(m)) volume.path = m->valuestring;
      if (named(m, "state") && cJSON_IsString(m) && volume.state == nullptr) {
        volume.state = m->valuestring;
      }
    }
    volumes.push_back(std::move(volume));
  }
  posture_add_disk_encryption_products(walk.report, pb::DevicePostureProduct(), fully_encrypted,
                                       encryption_active, volumes);
}

void product_running_attribute_from_product_type(category_walk& walk, const cJSON* result,
                                                 int method, pb::DevicePostureProduct* entry) {
  if (walk.type == proto::disk_encryption || walk.type == proto::patch_management) {
    RT_LOG(walk.logger, LogLevel::Warning, "No running attribute for given product type: %d",
           walk.type);
    return;
  }
  const char* member = method == kMethodRunning ? "running" : "enabled";
  for (const cJSON* m = result->child; m != nullptr; m = m->next) {
    if (named(m, member) && cJSON_IsTrue(m)) entry->add_attributes(1);
  }
}

void query_and_add_product_state(category_walk& walk, int method, int signature) {
  int code = -1;
  const vesk::cjson_ptr answer = walk.query(method, 0, signature, &code);
  const cJSON* result = answer ? cJSON_GetObjectItemCaseSensitive(answer.get(), "result") : nullptr;
  if (result == nullptr) {
    RT_LOG(walk.logger, LogLevel::Error,
           "no product state result for method %d, signature %d (query result: %d)", method,
           signature, code);
    if (method != kMethodDiskEncryption) walk.report->add_products();
    return;
  }
  for (const cJSON* m = result->child; m != nullptr; m = m->next) {
    if (named(m, "timing") && cJSON_IsNumber(m)) walk.timing += timing_of(m);
  }
  if (method == kMethodDiskEncryption) {
    parse_disk_encryption_data(walk, result);
    return;
  }
  product_running_attribute_from_product_type(walk, result, method, walk.report->add_products());
}

void parse_product_version(category_walk& walk, const cJSON* answer, std::string* version) {
  const cJSON* result = cJSON_GetObjectItemCaseSensitive(answer, "result");
  if (result == nullptr) {
    RT_LOG(walk.logger, LogLevel::Error, "received invalid running state result");
    return;
  }
  for (const cJSON* m = result->child; m != nullptr; m = m->next) {
    if (named(m, "timing") && cJSON_IsNumber(m)) walk.timing += timing_of(m);
    if (named(m, "version") && cJSON_IsString(m)) *version = m->valuestring;
  }
  RT_LOG(walk.logger, LogLevel::Verbose, "version: %s", version->c_str());
}

std::string get_product_version(category_walk& walk, int signature) {
  std::string version;
  int code = -1;
  const vesk::cjson_ptr answer = walk.query(kMethodVersion, 0, signature, &code);
  if (answer) {
    parse_product_version(walk, answer.get(), &version);
  } else {
    RT_LOG(walk.logger, LogLevel::Error, "Failed to get version!!! (%d)", code);
  }
  return version;
}

void add_product(category_walk& walk, const framework_product& product) {
  // The state method belongs to this product alone: the next one goes back to the category's.
  const int method =
      product.product_id == POSTURE_RUNNING_STATE_PRODUCT_ID ? kMethodRunning : walk.state_method;
  const int first = walk.report->products_size();
  query_and_add_product_state(walk, method, product.signature);
  const std::string version = get_product_version(walk, product.signature);
  for (int i = first; i < walk.report->products_size(); i++) {
    pb::DevicePostureProduct* entry = walk.report->mutable_products(i);
    entry->set_vendor_id(product.vendor_id);
    entry->set_product_id(product.product_id);
    entry->set_type(static_cast<proto::device_posture_product_type>(walk.type));
    entry->set_vendor_name(product.vendor_name);
    entry->set_product_name(product.product_name);
    if (!version.empty()) add_property(entry, kVersionProperty, version);
  }
}

void parse_product_list(category_walk& walk, const cJSON* result) {
  for (const cJSON* m = result->child; m != nullptr; m = m->next) {
    if (named(m, "timing") && cJSON_IsNumber(m)) {
      walk.timing += timing_of(m);
      continue;
    }
    if (!named(m, "detected_products") || !cJSON_IsArray(m)) continue;
    walk.code = 0;
    for (const cJSON* item = m->child; item != nullptr; item = item->next) {
      framework_product product;
      for (const cJSON* f = item->child; f != nullptr; f = f->next) {
        if (named(f, "signature") && cJSON_IsNumber(f)) {
          product.signature = f->valueint;
        } else if (named(f, "vendor") && cJSON_IsObject(f)) {
          read_id_and_name(f, &product.vendor_id, &product.vendor_name);
        } else if (named(f, "product") && cJSON_IsObject(f)) {
          read_id_and_name(f, &product.product_id, &product.product_name);
        }
      }
      if (product.signature == 0) {
        RT_LOG(walk.logger, LogLevel::Warning, "Product with empty signature, skipping");
        continue;
      }
      add_product(walk, product);
    }
  }
}

}  // namespace

void collect_product_type(vesk::rt::ILogger& logger, int type, int state_method,
                          posture_report* report, posture_category_status* status,
                          const posture_query_fn& query, std::chrono::milliseconds retry_pause) {
  const category* cat = category_of(type);
  if (cat == nullptr) {
    *status = POSTURE_CATEGORY_NOT_COLLECTABLE;
    return;
  }
  const std::string name = type_name(type);
  category_walk walk{logger, query, report, type, state_method, -1, 0};
  bool answered = false;
  int code = -1;
  for (int attempt = 0; attempt < POSTURE_CATEGORY_ATTEMPTS; attempt++) {
    const int64_t start = steady_ms();
    const vesk::cjson_ptr answer = query(kMethodList, cat->framework_category, 0, &code);
    if (!answer) {
      RT_LOG(logger, LogLevel::Error,
             "Failed to get category: %d, update_product_list: %d, sleeping for 1 second",
             cat->framework_category, attempt);
      if (attempt + 1 < POSTURE_CATEGORY_ATTEMPTS) std::this_thread::sleep_for(retry_pause);
      continue;
    }
    RT_LOG(logger, LogLevel::Debug, "Query for %s succeeded, took %lu msec", name.c_str(),
           static_cast<unsigned long>(steady_ms() - start));
    const cJSON* result = cJSON_GetObjectItemCaseSensitive(answer.get(), "result");
    if (result == nullptr) {
      RT_LOG(logger, LogLevel::Error, "received invalid product json result");
    } else {
      parse_product_list(walk, result);
    }
    RT_LOG(logger, LogLevel::Info,
           "Total time collecting %s is %lu msec (%lu msec measured by OPSWAT)", name.c_str(),
           static_cast<unsigned long>(steady_ms() - start),
           static_cast<unsigned long>(walk.timing));
    answered = true;
    break;
  }
  // Ten attempts without an answer fail the category, also when the last one reached the
  // framework and got text that was not JSON (result code 0).
  if (answered) {
    code = walk.code;
  } else if (code == 0) {
    code = -1;
  }
  if (code == 0) {
    *status = POSTURE_CATEGORY_OK;
    return;
  }
  RT_LOG(logger, LogLevel::Error, "update_product_list with error: %d", code);
  *status = POSTURE_CATEGORY_FAILED;
}

std::unique_ptr<posture_report> vesk_dev_posture_worker_collect(
    vesk::rt::ILogger& logger, uint64_t products_bitmask, bool skip_rtp_check,
    const posture_query_fn& query, uint32_t* status, std::chrono::milliseconds retry_pause) {
  RT_LOG(logger, LogLevel::Info, "Worker starting OPSWAT collection for bitmask: 0x%lX",
         static_cast<unsigned long>(products_bitmask));
  *status = POSTURE_RESULT_OK;
  std::unique_ptr<posture_report> report;
  try {
    report = std::make_unique<posture_report>();
  } catch (const std::bad_alloc&) {
    RT_LOG(logger, LogLevel::Error, "Failed to allocate Report");
    *status = POSTURE_RESULT_ALLOCATION_FAILED;
    return nullptr;
  }
  try {
    bool all_ok = true;
    for (const category& cat : kCategories) {
      if ((products_bitmask & cat.bit()) == 0) continue;
      RT_LOG(logger, LogLevel::Info, "Worker collecting %s", cat.name);
      int method = cat.state_method;
      if (cat.type == proto::antimalware) {
        method = skip_rtp_check ? kMethodRunning : kMethodAntimalwareEnabled;
      }
      posture_category_status category_status = POSTURE_CATEGORY_OK;
      collect_product_type(logger, cat.type, method, report.get(), &category_status, query,
                           retry_pause);
      if (category_status != POSTURE_CATEGORY_OK) {
        RT_LOG(logger, LogLevel::Error, "Failed to collect %s, status=%d", cat.name,
               static_cast<int>(category_status));
        all_ok = false;
      }
    }
    *status = all_ok ? POSTURE_RESULT_OK : POSTURE_RESULT_PARTIAL;
    RT_LOG(logger, LogLevel::Info, "Worker completed collection, collected %d products",
           report->products_size());
    return report;
  } catch (const std::bad_alloc&) {
    RT_LOG(logger, LogLevel::Error, "Worker allocation failed during product collection");
    *status = POSTURE_RESULT_ALLOCATION_FAILED;
  } catch (const std::exception& e) {
    RT_LOG(logger, LogLevel::Error, "Worker exception: %s", e.what());
    *status = POSTURE_RESULT_UNEXPECTED_EXCEPTION;
  } catch (...) {
    RT_LOG(logger, LogLevel::Error, "Worker unknown exception");
    *status = POSTURE_RESULT_UNEXPECTED_EXCEPTION;
  }
  return nullptr;
}

// --- the mock report -------------------------------------------------------------------------

namespace {

// The whole file as text; none without a path, when it cannot be opened, or when it is empty.
std::string read_json_file(const char* path) {
  if (path == nullptr) {
    VLOG_E(&ld_posture, "received empty posture mock json file");
    return "";
  }
  const vesk::file_ptr holder(std::fopen(path, "rb"));
  if (!holder) {
    VLOG_E(&ld_posture, "Error opening mock file %s", path);
    return "";
  }
  FILE* file = holder.get();
  struct stat st {};
  const ssize_t size = ::fstat(fileno(file), &st) == 0 ? static_cast<ssize_t>(st.st_size) : 0;
  std::string text(static_cast<size_t>(size > 0 ? size : 0), '\0');
  const size_t got = text.empty() ? 0 : std::fread(text.data(), 1, text.size(), file);
  if (got < text.size()) {
    VLOG_E(&ld_posture, "failed to read %zd bytes from %s", size, path);
    text.resize(got);
  }
  return text;
}

// What a mock product's members say besides its identity, applied once all are read.
struct mock_product_state {
  std::string version;
  bool running = false;
  bool active = false;
  bool fully = false;
};

// The encrypted partitions of a mock disk-encryption product, "path [state]" each.
void add_mock_locations(pb::DevicePostureProduct* entry, const cJSON* locations) {
  for (const cJSON* l = locations->child; l != nullptr; l = l->next) {
    const cJSON* path = cJSON_GetObjectItemCaseSensitive(l, "path");
    const cJSON* state = cJSON_GetObjectItemCaseSensitive(l, "state");
    if (!cJSON_IsString(path) || path->valuestring[0] == '\0') continue;
    const std::string state_text = cJSON_IsString(state) ? state->valuestring : "";
    add_property(entry, kEncryptedPartitionProperty,
                 std::string(path->valuestring) + " [" + state_text + "]");
  }
}

// One member of a mock product; members of another type than their name asks are passed over.
void read_mock_member(pb::DevicePostureProduct* entry, const cJSON* m, mock_product_state* state) {
  if (named(m, "vendor_id") && cJSON_IsNumber(m)) {
    entry->set_vendor_id(u32_of(m));
  } else if (named(m, "product_id") && cJSON_IsNumber(m)) {
    entry->set_product_id(u32_of(m));
  } else if (named(m, "vendor_name") && cJSON_IsString(m)) {
    entry->set_vendor_name(m->valuestring);
  } else if (named(m, "product_name") && cJSON_IsString(m)) {
    entry->set_product_name(m->valuestring);
  } else if (named(m, "version") && cJSON_IsString(m)) {
    state->version = m->valuestring;
  } else if (named(m, "in_running") && cJSON_IsBool(m)) {
    state->running = cJSON_IsTrue(m);
  } else if (named(m, "encryption_active") && cJSON_IsBool(m)) {
    state->active = cJSON_IsTrue(m);
  } else if (named(m, "fully_encrypted") && cJSON_IsBool(m)) {
    state->fully = cJSON_IsTrue(m);
  } else if (named(m, "locations") && cJSON_IsArray(m)) {
    add_mock_locations(entry, m);
  }
}

// The version property and the attributes of the product's category.
void finish_mock_product(pb::DevicePostureProduct* entry, int type,
                         const mock_product_state& state) {
  if (!state.version.empty()) add_property(entry, kVersionProperty, state.version);
  if (type == proto::antimalware || type == proto::firewall || type == proto::dlp) {
    if (state.running) entry->add_attributes(1);
  } else if (type == proto::disk_encryption) {
    if (state.fully) entry->add_attributes(1);
    if (state.active) entry->add_attributes(2);
  }
}

void add_mock_products(posture_report* report, int type, const cJSON* products) {
  if (!cJSON_IsArray(products)) return;
  for (const cJSON* item = products->child; item != nullptr; item = item->next) {
    pb::DevicePostureProduct* entry = report->add_products();
    entry->set_type(static_cast<proto::device_posture_product_type>(type));
    mock_product_state state;
    for (const cJSON* m = item->child; m != nullptr; m = m->next)
      read_mock_member(entry, m, &state);
    finish_mock_product(entry, type, state);
  }
}

void add_mock_domains(posture_report* report, const cJSON* domains) {
  if (!cJSON_IsArray(domains)) return;
  const auto text = [](const cJSON* object, const char* name) -> const char* {
    const cJSON* item = cJSON_GetObjectItemCaseSensitive(object, name);
    return cJSON_IsString(item) ? item->valuestring : nullptr;
  };
  for (const cJSON* item = domains->child; item != nullptr; item = item->next) {
    const cJSON* on_prem = cJSON_GetObjectItemCaseSensitive(item, "on_prem_AD");
    if (cJSON_IsObject(on_prem)) {
      pb::DeviceOnPremADJoined* out = report->mutable_device_joined_domain()->mutable_on_prem_ad();
      if (const char* v = text(on_prem, "domain_flat")) out->set_domain_flat(v);
      if (const char* v = text(on_prem, "domain_full")) out->set_domain_full(v);
      if (const char* v = text(on_prem, "guid")) out->set_guid(v);
    }
    const cJSON* azure = cJSON_GetObjectItemCaseSensitive(item, "Azure_AD");
    if (cJSON_IsObject(azure)) {
      if (const char* v = text(azure, "tenant_id")) {
        report->mutable_device_joined_domain()->mutable_azure_ad()->set_tenant_id(v);
      }
    }
  }
}

}  // namespace

std::unique_ptr<posture_report> vesk_dev_posture_run_test(uint64_t categories_bitmask,
                                                          const char* mock, uint32_t* status) {
  *status = POSTURE_RESULT_UNKNOWN;
  std::unique_ptr<posture_report> report;
  try {
    report = std::make_unique<posture_report>();
  } catch (const std::bad_alloc& e) {
    VLOG_E(&ld_posture, "Failed to allocate Report: %s", e.what());
    *status = POSTURE_RESULT_ALLOCATION_FAILED;
    return nullptr;
  } catch (const std::exception& e) {
    VLOG_E(&ld_posture, "Failed to create Report: %s", e.what());
    *status = POSTURE_RESULT_UNEXPECTED_EXCEPTION;
    return nullptr;
  }
  const std::string file_text = read_json_file(mock);
  vesk::cjson_ptr doc;
  if (!file_text.empty()) {
    doc.reset(cJSON_ParseWithOpts(file_text.c_str(), nullptr, true));
    if (!doc) {
      VLOG_E(&ld_posture, "received invalid posture json");
      *status = POSTURE_RESULT_JSON_INVALID;
      return nullptr;
    }
  } else {
    if (mock != nullptr) doc.reset(cJSON_ParseWithOpts(mock, nullptr, true));
    if (!doc) {
      VLOG_E(&ld_posture, "received invalid posture json (buffer)");
      *status = POSTURE_RESULT_JSON_INVALID;
      return nullptr;
    }
  }
  struct mock_category {
    const char* name;
    uint64_t bit;
    int type;
  };
  static const mock_category kMock[] = {
      {"antimalware", 0x1, proto::antimalware},
      {"firewall", 0x4, proto::firewall},
      {"disk_encryption", 0x2, proto::disk_encryption},
      {"patch_management", 0x10, proto::patch_management},
      {"dlp", 0x80, proto::dlp},
  };
  for (const mock_category& c : kMock) {
    if ((categories_bitmask & c.bit) == 0) continue;
    add_mock_products(report.get(), c.type, cJSON_GetObjectItemCaseSensitive(doc.get(), c.name));
  }
  add_mock_domains(report.get(), cJSON_GetObjectItemCaseSensitive(doc.get(), "domain"));
  report->set_oesis_version("OESIS_MOCK_0.1");
  *status = POSTURE_RESULT_OK;
  return report;
}
