// Rules that hold across the monitoring schemas: what a message with nothing set writes and
// whether it is complete, and the value an unset enumeration field reads.
#include <google/protobuf/descriptor.h>

#include <set>

#include "central_pwd_mgmt.pb.h"
#include "measures_dem_client.pb.h"
#include "monitoring_files.h"
#include "notifications.pb.h"
#include "proto/dataflow/measures/producers/ai_security_measure.pb.h"
#include "proto/dataflow/measures/producers/oob_ucaas_measure.pb.h"
#include "proto/dataflow/measures/producers/traceroute_measure.pb.h"
#include "spm.pb.h"
#include "types.pb.h"
#include "wire_table.h"

namespace vesk_dem_schema_test {
namespace {

using google::protobuf::Descriptor;

// Messages that are incomplete with nothing set: they hold a required field of their own.
const std::set<std::string> kRequiredWhenEmpty = {
    "proto.ip_range",
    "proto.UserKey",
    "proto.client_info",
    "proto.device_info",
    "proto.revision_control",
    "proto.statistics",
    "proto.connectivity_interface_event",
    "proto.connectivity_entity_event",
    "proto.connectivity_update",
    "proto.tunnel_info",
    "proto.device_data",
    "proto.one_update",
    "proto.update_list_new",
    "proto.update_list",
    "proto.tunnel_stats_info",
    "proto.tunnel_last_mile_info",
    "proto.dataflow.measures.producers.AISecurityMeasure.Skill",
};

// Walks a message type and the types declared inside it, parent before children, and appends them
// to the caller's vector. AISecurityMeasure, for example, comes before its nested Skill. The
// descriptors belong to their pool, so the vector holds plain pointers that must not be deleted.
void all_messages(const Descriptor* m, std::vector<const Descriptor*>* out) {
  out->push_back(m);
  for (int i = 0; i < m->nested_type_count(); ++i) all_messages(m->nested_type(i), out);
}

// Every message of every file, as its generated class: with nothing set it writes no bytes, no
// bytes parse into it, and it is complete unless it has required fields.
TEST(MonitoringSchemaRules, EmptyMessages) {
  std::vector<const Descriptor*> messages;
  for (const std::string& name : monitoring_schema_files()) {
    // The generated pool knows the schemas compiled into this program, by the exact import path
    // they were built with. A path that is spelled differently, or whose generated code is not
    // linked in, gives a null pointer; the assertion that follows stops the test before it is
    // used.
    const google::protobuf::FileDescriptor* file =
        google::protobuf::DescriptorPool::generated_pool()->FindFileByName(name);
    ASSERT_NE(file, nullptr) << name;
    // A file lists just its top-level messages; the nested ones are reached through the recursion.
    for (int i = 0; i < file->message_type_count(); ++i)
      all_messages(file->message_type(i), &messages);
  }
  // Incomplete messages are collected by name and not judged one by one, so that a failure shows
  // the whole difference from the expected set.
  std::set<std::string> incomplete;
  for (const Descriptor* d : messages) {
    // The factory turns a descriptor into the prototype of its generated class, so the test needs
    // no list of C++ types. The prototype stays with the factory, whereas New() hands over a fresh
    // message that the unique_ptr must free.
    const google::protobuf::Message* prototype =
        google::protobuf::MessageFactory::generated_factory()->GetPrototype(d);
    ASSERT_NE(prototype, nullptr) << d->full_name();
    std::unique_ptr<google::protobuf::Message> m(prototype->New());
    // The partial calls are needed because the ordinary ones insist on required fields:
    // ParseFromString would return false for the messages in kRequiredWhenEmpty. Here completeness
    // is a question of its own, asked by IsInitialized() below.
    EXPECT_EQ(m->SerializePartialAsString(), "") << d->full_name();
    EXPECT_TRUE(m->ParsePartialFromString("")) << d->full_name();
    if (!m->IsInitialized()) incomplete.insert(d->full_name());
  }
  // Comparing the sets catches changes both ways: a message that gains its first required field
  // appears as extra, and one that loses its last appears as missing. Nested records do not count
  // here, as none is present when nothing is set.
  EXPECT_EQ(incomplete, kRequiredWhenEmpty);
}

// One enumeration field: without presence, it reads the expected number on the default instance
// and after a clear of a message in which it held another value.
template <class M, class E>
std::function<void()> first_value(const std::string& field, E (M::*get)() const,
                                  bool (M::*has)() const, void (M::*set)(E), E other,
                                  int expected) {
  // The check runs after first_value has returned, so everything is captured by value; the field
  // name, though passed by reference, is copied into the closure.
  return [=] {
    // The checks share these source lines for every field, so the trace is what names the failing
    // one.
    SCOPED_TRACE(field);
    // The default instance is shared and constant, and has had nothing set, so it shows the
    // schema's default without a message being built.
    const M& unset = M::default_instance();
    EXPECT_FALSE((unset.*has)());
    EXPECT_EQ(static_cast<int>((unset.*get)()), expected);
    // The value in other must differ from the expected one, or the second half would show nothing
    // about Clear(). For Password.pwType the message holds MFA, is cleared and must read -1 again:
    // clearing restores the field's default, which need not be 0.
    M m;
    (m.*set)(other);
    m.Clear();
    EXPECT_FALSE((m.*has)());
    EXPECT_EQ(static_cast<int>((m.*get)()), expected);
  };
}

// A field without an explicit default reads the first enumerator listed, whatever its number, so
// reordering an enumeration in a schema can change what old records without the field appear to
// say. The table pins that number field by field.
TEST(MonitoringSchemaRules, UnsetEnumerationsReadTheirFirstValue) {
  using namespace proto;  // NOLINT(google-build-using-namespace): a table of this package's fields
  using dataflow::measures::DemHardwareMetricsReport;
  using dataflow::measures::WifiMetrics;
  using dataflow::measures::producers::AISecurityMeasure;
  using dataflow::measures::producers::TracerouteMeasure;
  using Stream = dataflow::measures::producers::OobUcaasMeasure::StreamMeasures;
  using Agent = AISecurityMeasure::AgentMeasure;
  // std::function gives rows with different message and enumeration types one element type. A row
  // passes the getter, the presence test, the setter, a value other than the first and the
  // expected number. The numbers are literals, so renumbering a first value fails here even if its
  // name stays. Generated accessors are lower case, hence pwtype for the field pwType.
  const std::function<void()> table[] = {
      first_value("SyntheticProbingDestinations.monitor_type",
                  &SyntheticProbingDestinations::monitor_type,
                  &SyntheticProbingDestinations::has_monitor_type,
                  &SyntheticProbingDestinations::set_monitor_type, tcp, 1),
      first_value("SyntheticProbingDestinations.transport",
                  &SyntheticProbingDestinations::transport,
                  &SyntheticProbingDestinations::has_transport,
                  &SyntheticProbingDestinations::set_transport, tunnel, 1),
      first_value("SyntheticProbingDestinations.destination_type",
                  &SyntheticProbingDestinations::destination_type,
                  &SyntheticProbingDestinations::has_destination_type,
                  &SyntheticProbingDestinations::set_destination_type, pop_dest, 1),
      first_value("Password.pwType", &Password::pwtype, &Password::has_pwtype,
                  &Password::set_pwtype, MFA, -1),
      first_value("device_password_status.configuration", &device_password_status::configuration,
                  &device_password_status::has_configuration,
                  &device_password_status::set_configuration,
                  DEVICE_PASSWORD_CONFIGURATION_SET_LOCALLY, 0),
      first_value("device_stability_status.defcon", &device_stability_status::defcon,
                  &device_stability_status::has_defcon, &device_stability_status::set_defcon,
                  DEFCON_ECHO, 1),
      first_value("radio.frequency_band", &radio::frequency_band, &radio::has_frequency_band,
                  &radio::set_frequency_band, FREQ_BAND_5_GHZ, 0),
      first_value("conn_info.reason", &conn_info::reason, &conn_info::has_reason,
                  &conn_info::set_reason, INTERNET_LOST, 0),
      first_value("conn_info.dest_type", &conn_info::dest_type, &conn_info::has_dest_type,
                  &conn_info::set_dest_type, domain, 1),
      first_value("wan_monitor_dst_stats.spm_destination_type",
                  &wan_monitor_dst_stats::spm_destination_type,
                  &wan_monitor_dst_stats::has_spm_destination_type,
                  &wan_monitor_dst_stats::set_spm_destination_type, pop_dest, 1),
      first_value("wan_monitor_dst_stats.spm_monitor_type",
                  &wan_monitor_dst_stats::spm_monitor_type,
                  &wan_monitor_dst_stats::has_spm_monitor_type,
                  &wan_monitor_dst_stats::set_spm_monitor_type, https, 1),
      first_value("wan_monitor_stats.spm_transport_type", &wan_monitor_stats::spm_transport_type,
                  &wan_monitor_stats::has_spm_transport_type,
                  &wan_monitor_stats::set_spm_transport_type, tunnel, 1),
      first_value("connectivity_interface_event.entity_change_reason",
                  &connectivity_interface_event::entity_change_reason,
                  &connectivity_interface_event::has_entity_change_reason,
                  &connectivity_interface_event::set_entity_change_reason, SITE_UP, 1),
      first_value("tunnel_info.updateReason", &tunnel_info::updatereason,
                  &tunnel_info::has_updatereason, &tunnel_info::set_updatereason, POP_INIT, 1),
      first_value("update_list_new.type", &update_list_new::type, &update_list_new::has_type,
                  &update_list_new::set_type, FULL, 1),
      first_value("update_list.type", &update_list::type, &update_list::has_type,
                  &update_list::set_type, FULL, 1),
      first_value("tunnel_stats_info.physical_interface_type",
                  &tunnel_stats_info::physical_interface_type,
                  &tunnel_stats_info::has_physical_interface_type,
                  &tunnel_stats_info::set_physical_interface_type, CELLULAR, 1),
      first_value("tunnel_stats_info.stats_info_type", &tunnel_stats_info::stats_info_type,
                  &tunnel_stats_info::has_stats_info_type, &tunnel_stats_info::set_stats_info_type,
                  DEVICE_STATS, 1),
      first_value("tunnel_stats_info.sim_num", &tunnel_stats_info::sim_num,
                  &tunnel_stats_info::has_sim_num, &tunnel_stats_info::set_sim_num, SIM2, 1),
      first_value("tunnel_last_mile_info.device_connection_origin",
                  &tunnel_last_mile_info::device_connection_origin,
                  &tunnel_last_mile_info::has_device_connection_origin,
                  &tunnel_last_mile_info::set_device_connection_origin,
                  DEVICE_CONNECTION_ORIGIN_SITE, 0),
      first_value("WifiMetrics.band", &WifiMetrics::band, &WifiMetrics::has_band,
                  &WifiMetrics::set_band, dataflow::FREQ_BAND_6_GHZ, 1),
      first_value("DemHardwareMetricsReport.source", &DemHardwareMetricsReport::source,
                  &DemHardwareMetricsReport::has_source, &DemHardwareMetricsReport::set_source,
                  DemHardwareMetricsReport::EDGEBOX, 0),
      first_value("TracerouteMeasure.transport_type", &TracerouteMeasure::transport_type,
                  &TracerouteMeasure::has_transport_type, &TracerouteMeasure::set_transport_type,
                  tunnel, 1),
      first_value("TracerouteMeasure.monitor_type", &TracerouteMeasure::monitor_type,
                  &TracerouteMeasure::has_monitor_type, &TracerouteMeasure::set_monitor_type,
                  traceroute, 1),
      first_value("TracerouteMeasure.destination_type", &TracerouteMeasure::destination_type,
                  &TracerouteMeasure::has_destination_type,
                  &TracerouteMeasure::set_destination_type, pop_dest, 1),
      first_value("StreamMeasures.type", &Stream::type, &Stream::has_type, &Stream::set_type,
                  Stream::SCREEN_SHARING, 1),
      first_value("StreamMeasures.direction", &Stream::direction, &Stream::has_direction,
                  &Stream::set_direction, Stream::UPSTREAM, 1),
      first_value("AISecurityMeasure.measure_type", &AISecurityMeasure::measure_type,
                  &AISecurityMeasure::has_measure_type, &AISecurityMeasure::set_measure_type,
                  AISecurityMeasure::TOKEN_USAGE_MEASURE, 1),
      first_value("AgentMeasure.activity_type", &Agent::activity_type, &Agent::has_activity_type,
                  &Agent::set_activity_type, AISecurityMeasure::RESOURCE_EVENT, 1),
      first_value("AgentMeasure.action", &Agent::action, &Agent::has_action, &Agent::set_action,
                  AISecurityMeasure::ENGAGE, 1),
      first_value("AgentMeasure.tool_type", &Agent::tool_type, &Agent::has_tool_type,
                  &Agent::set_tool_type, AISecurityMeasure::NATIVE, 1),
      first_value("AgentMeasure.skill_source", &Agent::skill_source, &Agent::has_skill_source,
                  &Agent::set_skill_source, AISecurityMeasure::PLUGIN, 1),
      first_value("TokenUsageMeasure.domain", &AISecurityMeasure::TokenUsageMeasure::domain,
                  &AISecurityMeasure::TokenUsageMeasure::has_domain,
                  &AISecurityMeasure::TokenUsageMeasure::set_domain,
                  AISecurityMeasure::CODING_AGENTS, 1),
      first_value("Skill.source", &AISecurityMeasure::Skill::source,
                  &AISecurityMeasure::Skill::has_source, &AISecurityMeasure::Skill::set_source,
                  AISecurityMeasure::PLUGIN, 1),
  };
  // The checks inside use EXPECT and not ASSERT, so one failing field does not keep the rest of
  // the table from running.
  for (const auto& check : table) check();
}

}  // namespace
}  // namespace vesk_dem_schema_test
