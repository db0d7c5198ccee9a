// What steering and its data sources tell the provider through telemetry: reports on the
// segment, geolocation and country-limitation files (which fallback was taken, which server
// error occurred), the candidates report after probing, and five single events. Each sender
// builds a ClientEventExtraData record and hands it to the telemetry manager when it is in use,
// else to the legacy telemetry; nothing is returned, and a failed send never affects steering.
// Logs on the module "steering".
#pragma once

#include <cstdint>

#include "GeoInfo.h"
#include "SteeringArgs.h"
#include "client_notifications.pb-c.h"
#include "steering-candidate.h"

// Which fallback a file report tells of.
enum steering_report_kind : int {
  STEERING_REPORT_NONE = 0,
  STEERING_REPORT_INVALID_FILE = 1,
  STEERING_REPORT_OUTDATED_FB = 2,
  STEERING_REPORT_HARDCODED_FB = 3,
  STEERING_REPORT_EXTERNAL_FB = 4,  // geolocation only
  STEERING_REPORT_DEFAULT_FB = 5,   // segment only
};

// Event types of the client-notifications schema.
enum steering_event_type : int {
  STEERING_EVENT_STEERING_DISCOVERY = 23,
  STEERING_EVENT_MANUAL_POP = 24,
  STEERING_EVENT_GEOINFO_UPDATE = 25,
  STEERING_EVENT_LOCATION_PROHIBITED = 26,
  STEERING_EVENT_SEGMENT_UPDATE = 27,
  STEERING_EVENT_CHINA_PROBING_VIOLATION = 28,
};

// url may be null; a code of 0 is not sent.
void steering_telemetry_send_segment_report(const SteeringArgs* steering, const char* url,
                                            int server_error_code, int kind);
void steering_telemetry_send_geoinfo_report(const char* url, int server_error_code, int timeout_sec,
                                            int kind);
// Sends a copy of the caller's report; its url text travels with the record, or is freed and
// cleared in the caller's record when the send fails.
void steering_telemetry_send_country_limitations_report(
    Proto__ClientNotifications__ClientCountryLimitationsReport* report);
// Nothing is sent without client geo information.
void steering_telemetry_send_candidates_report(const SteeringArgs* steering, const GeoInfo* client,
                                               uint32_t num_candidates,
                                               const steering_candidate* candidates,
                                               uint32_t count);
void steering_telemetry_send_manual_pop_event(const char* address);
void steering_telemetry_send_geo_info_update_event(const GeoInfo* old_geo, const GeoInfo* new_geo);
void steering_telemetry_send_location_prohibited_event(const char* client_country,
                                                       const char* pop_country,
                                                       const char* pop_name);
void steering_telemetry_send_segment_update_event(uint32_t old_id, uint32_t new_id,
                                                  const char* old_uuid, const char* new_uuid);
void steering_telemetry_send_china_probing_violation_event(uint32_t violations);
