// The producer measures carried by the measure envelope: one table of byte examples per schema
// file.
#include "proto/dataflow/measures/producers/ai_security_measure.pb.h"
#include "proto/dataflow/measures/producers/device_management_measures.pb.h"
#include "proto/dataflow/measures/producers/oob_ucaas_measure.pb.h"
#include "proto/dataflow/measures/producers/probe_measure.pb.h"
#include "proto/dataflow/measures/producers/riskscore_measure.pb.h"
#include "proto/dataflow/measures/producers/traceroute_measure.pb.h"
#include "proto/dataflow/options.pb.h"
#include "wire_table.h"

namespace vesk_dem_schema_test {
namespace {

namespace producers = proto::dataflow::measures::producers;
using producers::AISecurityMeasure;
using producers::OobUcaasMeasure;
using producers::TracerouteMeasure;

// An enumeration number the schema does not define is not stored in its field; it stays among the
// unknown fields and is written back under the same tag. The rows for such numbers therefore build
// the expected message with AddVarint, for example number 3 with value 0 for 18 00.
TEST(TracerouteMeasureSchema, ByteExamples) {
  check_wire_table({
      wire_case<TracerouteMeasure>(
          "nothing set", [](auto&) {}, ""),
      wire_case<TracerouteMeasure::Hop>(
          "an answered hop: the address most significant byte last on the wire",
          [](auto& m) {
            m.set_ttl(1);
            // The tag 15 is field 2 with wire type 5, a fixed four-byte value in little-endian
            // order, so 0x0A010203 goes out as 03 02 01 0A.
            m.set_ip(10u << 24 | 1u << 16 | 2u << 8 | 3u);
            m.set_rtt(12);
          },
          "08 01 15 03 02 01 0A 18 0C"),
      wire_case<TracerouteMeasure::Hop>(
          "a hop without an answer has address 0 and no round trip",
          [](auto& m) {
            m.set_ttl(2);
            // Setting 0 still marks the address as present, and a fixed-width field takes its four
            // bytes whatever the value. Leaving out this call would drop the 15 and the zeros from
            // the output.
            m.set_ip(0);
          },
          "08 02 15 00 00 00 00"),
      wire_case<TracerouteMeasure>(
          "field 16 takes a two-byte tag", [](auto& m) { m.set_device_id(5); }, "80 01 05"),
      wire_case<TracerouteMeasure>(
          "a transport that was never set reads internet", [](auto&) {}, "",
          [](const TracerouteMeasure& m) {
            // The getter gives the default for an unset field, so only the has method can tell an
            // unset transport from one set to internet.
            EXPECT_FALSE(m.has_transport_type());
            EXPECT_EQ(m.transport_type(), proto::internet);
          }),
      wire_case<TracerouteMeasure>(
          "transport 0 is kept as an unknown field",
          [](auto& m) { m.mutable_unknown_fields()->AddVarint(3, 0); }, "18 00"),
      wire_case<TracerouteMeasure>(
          "transport 3 is kept as an unknown field",
          [](auto& m) { m.mutable_unknown_fields()->AddVarint(3, 3); }, "18 03"),
      wire_case<TracerouteMeasure>(
          "monitor type 8 is kept as an unknown field",
          [](auto& m) { m.mutable_unknown_fields()->AddVarint(4, 8); }, "20 08"),
      wire_case<TracerouteMeasure>(
          "one cycle of one sequence with its hops in order",
          [](auto& m) {
            // The lengths can be checked from the inside out. The hops have bodies of 9 and 7
            // bytes, or 11 and 9 with tag and length. With the 2 bytes of the reached flag the
            // sequence is 22, hex 16; with its own 2 byte header and the 2 byte time stamp the
            // cycle is 26, hex 1A.
            TracerouteMeasure::Cycle* cycle = m.add_cycles();
            cycle->set_time_stamp(2);
            TracerouteMeasure::Sequence* sequence = cycle->add_sequences();
            TracerouteMeasure::Hop* first = sequence->add_hops();
            first->set_ttl(1);
            first->set_ip(0x0A010203);
            first->set_rtt(12);
            TracerouteMeasure::Hop* second = sequence->add_hops();
            second->set_ttl(2);
            second->set_ip(0);
            // The flag is field 3 of the sequence and the hops are field 2, so it is written after
            // both hops, as the closing 18 01.
            sequence->set_dest_reached(true);
          },
          "62 1A 08 02 12 16 12 09 08 01 15 03 02 01 0A 18 0C 12 07 08 02 15 00 00 00 00 18 01"),
      wire_case<TracerouteMeasure>(
          "sequences and the destination port, which the daemon never sets, round-trip",
          [](auto& m) {
            // This list is field 7 of the measure itself, separate from the sequences inside a
            // cycle. The port is field 15, the last number whose tag fits in one byte: 78, then 50
            // for 80.
            m.add_sequences()->set_time_stamp(1);
            m.set_destination_port(80);
          },
          "3A 02 08 01 78 50"),
  });
}

TEST(ProbeMeasureSchema, ByteExamples) {
  check_wire_table({
      wire_case<producers::ProbeMeasure>(
          "an empty report", [](auto&) {}, ""),
      wire_case<producers::ProbeMeasure>(
          "traceroutes keep their order",
          [](auto& m) {
            // Each call appends a new entry and each entry gets its own 0A record. Two records of
            // a repeated field stay two entries, where two records of a single message field would
            // be merged.
            m.add_traceroutes()->set_destination("a");
            m.add_traceroutes()->set_destination("b");
          },
          "0A 03 12 01 61 0A 03 12 01 62"),
  });
}

// Floats are fixed four-byte values in little-endian order: 0.5 is 3F000000 in IEEE form and is
// written 00 00 00 3F. The tag 0D is field 1 with wire type 5.
TEST(RiskScoreMeasureSchema, ByteExamples) {
  check_wire_table({
      wire_case<producers::RiskScoreMeasure>(
          "nothing set", [](auto&) {}, ""),
      wire_case<producers::RiskScoreMeasure::Component>(
          "nothing set", [](auto&) {}, ""),
      wire_case<producers::RiskScoreMeasure::UserRiskData>(
          "a float is four bytes", [](auto& m) { m.set_score(0.5F); }, "0D 00 00 00 3F"),
      wire_case<producers::RiskScoreMeasure>(
          "fields in number order",
          [](auto& m) {
            m.set_user_proto_id(1);
            m.set_timestamp(2);
            // The score record of 5 bytes becomes the body of field 3, which gives 1A 05 in front
            // of it.
            m.mutable_user_risk_data()->set_score(0.5F);
          },
          "08 01 10 02 1A 05 0D 00 00 00 3F"),
      wire_case<producers::RiskScoreMeasure::UserRiskData>(
          "the unassigned 2 is kept", [](auto& m) { m.mutable_unknown_fields()->AddVarint(2, 1); },
          "10 01"),
      wire_case<producers::RiskScoreMeasure::UserRiskData>(
          "components keep their order, empty ones included",
          [](auto& m) {
            // An entry without any field set still counts as an element and is written as 1A 00,
            // so the named component stays second.
            m.add_contributing_components();
            m.add_contributing_components()->set_name("a");
          },
          "1A 00 1A 03 0A 01 61"),
      wire_case<producers::RiskScoreMeasure>(
          "risk data given twice: the later score, the components appended",
          [](auto& m) {
            // The builder makes the merged result directly. In the input the first record has
            // score 0.5 and one empty component, the second only score 1.0. Merging overwrites the
            // single value and keeps the list, giving 1.0 (00 00 80 3F) with one component.
            m.mutable_user_risk_data()->set_score(1.0F);
            m.mutable_user_risk_data()->add_contributing_components();
          },
          "1A 07 0D 00 00 00 3F 1A 00 1A 05 0D 00 00 80 3F")
          .writes("1A 07 0D 00 00 80 3F 1A 00"),
  });
}

// Presence is tracked for each of these fields, so a false that was set is written as 38 00. The
// device id is built with an explicit length of 2 because its first byte is zero; without the
// length the string would end there and be empty.
TEST(DeviceActivityMeasureSchema, ByteExamples) {
  check_wire_table({
      wire_case<producers::DeviceActivityMeasure>(
          "nothing set", [](auto&) {}, ""),
      wire_case<producers::DeviceActivityMeasure>(
          "false is written when set", [](auto& m) { m.set_is_billable(false); }, "38 00"),
      wire_case<producers::DeviceActivityMeasure>(
          "the device id carries any bytes",
          [](auto& m) { m.set_device_id(std::string("\x00\xFF", 2)); }, "0A 02 00 FF"),
      wire_case<producers::DeviceActivityMeasure>(
          "an origin that is not UTF-8 comes back unchanged", [](auto& m) { m.set_origin("\xFF"); },
          "1A 01 FF")
          .not_utf8(),
  });
}

// Type and direction both start at 1 in this schema, so an unset field reads as the first value
// and a 0 on the wire is an unknown number, not a default.
TEST(OobUcaasMeasureSchema, ByteExamples) {
  using Stream = OobUcaasMeasure::StreamMeasures;
  check_wire_table({
      wire_case<Stream>(
          "nothing set still reads audio downstream", [](auto&) {}, "",
          [](const Stream& m) {
            // Both getters answer from the defaults here while nothing is stored, which is why the
            // bytes are empty. The same audio value set explicitly is written as 08 01.
            EXPECT_EQ(m.type(), Stream::AUDIO);
            EXPECT_EQ(m.direction(), Stream::DOWNSTREAM);
          }),
      wire_case<Stream>(
          "video upstream",
          [](auto& m) {
            // Video and upstream are both value 2, in fields 1 and 2, hence 08 02 10 02.
            m.set_type(Stream::VIDEO);
            m.set_direction(Stream::UPSTREAM);
          },
          "08 02 10 02"),
      wire_case<Stream>(
          "audio written when set", [](auto& m) { m.set_type(Stream::AUDIO); }, "08 01"),
      wire_case<Stream>(
          "type 0 is kept as an unknown field",
          [](auto& m) { m.mutable_unknown_fields()->AddVarint(1, 0); }, "08 00",
          [](const Stream& m) { EXPECT_FALSE(m.has_type()); }),
      wire_case<Stream>(
          "direction 3 is kept as an unknown field",
          [](auto& m) { m.mutable_unknown_fields()->AddVarint(2, 3); }, "10 03"),
      wire_case<Stream>(
          "the score after the measures, before the buckets",
          [](auto& m) {
            // The frame rate is field 7, the score field 8 and the buckets field 9. The two empty
            // messages still appear, as 3A 00 and 4A 00, around the score: 4.5 is 40900000,
            // written 00 00 90 40.
            m.mutable_frame_rate();
            m.set_mos_score(4.5F);
            m.add_buckets();
          },
          "3A 00 45 00 00 90 40 4A 00"),
      wire_case<producers::Measure>(
          "an average and a maximum",
          [](auto& m) {
            // 1.5 is 3FC00000 and 2.0 is 40000000, each written lowest byte first behind the tags
            // 0D and 15 of fields 1 and 2.
            m.set_avg(1.5F);
            m.set_max(2.0F);
          },
          "0D 00 00 C0 3F 15 00 00 00 40"),
      wire_case<OobUcaasMeasure::Device>(
          "an internal address is four bytes", [](auto& m) { m.set_internal_ip(1); },
          "1D 01 00 00 00"),
      wire_case<OobUcaasMeasure::Device>(
          "an external address is four bytes", [](auto& m) { m.set_external_ip(258); },
          "25 02 01 00 00"),
      wire_case<OobUcaasMeasure::Device>(
          "platform 10 is kept as an unknown field",
          [](auto& m) { m.mutable_unknown_fields()->AddVarint(2, 10); }, "10 0A"),
      wire_case<OobUcaasMeasure>(
          "a meeting given twice is merged",
          [](auto& m) {
            // Both calls reach the one meeting. The two input records carry 3 and 2 bytes, and the
            // merged record carries all 5.
            m.mutable_meeting()->set_meeting_id("a");
            m.mutable_meeting()->set_participants_number(3);
          },
          "1A 03 0A 01 61 1A 02 28 03")
          .writes("1A 05 0A 01 61 28 03"),
  });
}

// The measure type is an ordinary field, and the payload is a oneof beside it. Neither sets the
// other, so code that fills a record has to set both, and code that reads one has to look at each
// separately.
TEST(AiSecurityMeasureSchema, ByteExamples) {
  using Agent = AISecurityMeasure::AgentMeasure;
  check_wire_table({
      wire_case<AISecurityMeasure>(
          "nothing set reads an agent measure without a member", [](auto&) {}, "",
          [](const AISecurityMeasure& m) {
            EXPECT_FALSE(m.has_measure_type());
            // The getter names an agent measure although no such member exists. Only the oneof
            // case tells whether there is a payload.
            EXPECT_EQ(m.measure_type(), AISecurityMeasure::AGENT_MEASURE);
            EXPECT_EQ(m.measure_case(), AISecurityMeasure::MEASURE_NOT_SET);
          }),
      wire_case<AISecurityMeasure>(
          "a token count: numbers in ascending order, the member at its own number",
          [](auto& m) {
            // The type is field 2 and the token count member field 3, so the type comes first
            // here. An agent measure is field 1 and would be written ahead of the type.
            m.set_measure_type(AISecurityMeasure::TOKEN_USAGE_MEASURE);
            m.mutable_token_usage_measure()->set_token_count(5);
          },
          "10 02 1A 02 20 05"),
      wire_case<AISecurityMeasure>(
          "an empty member is written", [](auto& m) { m.mutable_token_usage_measure(); }, "1A 00"),
      wire_case<AISecurityMeasure>(
          "the last member of the input wins", [](auto& m) { m.mutable_token_usage_measure(); },
          "0A 00 1A 00",
          [](const AISecurityMeasure& m) {
            // The input gives an empty agent measure and then an empty token count. Even an empty
            // member replaces the one before it.
            EXPECT_EQ(m.measure_case(), AISecurityMeasure::kTokenUsageMeasure);
          })
          .writes("1A 00"),
      wire_case<AISecurityMeasure>(
          "an agent measure given twice is merged",
          [](auto& m) {
            // The two records hold different fields of the same member, so neither value is lost:
            // the time stamp from the first and the application from the second end up in one
            // record of 5 bytes.
            m.mutable_agent_measure()->set_timestamp(1);
            m.mutable_agent_measure()->set_application("x");
          },
          "0A 02 08 01 0A 03 12 01 78")
          .writes("0A 05 08 01 12 01 78"),
      wire_case<Agent>(
          "the last activity of the input wins", [](auto& m) { m.mutable_detection(); },
          "2A 00 32 00")
          .writes("32 00"),
      wire_case<AISecurityMeasure>(
          "a skill without its name makes the record incomplete",
          [](auto& m) { m.mutable_agent_measure()->mutable_agent_event()->mutable_skill(); },
          "0A 04 2A 02 3A 00",
          [](const AISecurityMeasure& m) {
            // The error gives the path from the outermost message down to the missing required
            // field, so it also pins the names of the fields along the way.
            EXPECT_EQ(m.InitializationErrorString(), "agent_measure.agent_event.skill.name");
          })
          .uninitialized(),
      wire_case<AISecurityMeasure>(
          "an empty skill name counts as present",
          [](auto& m) {
            // A required field has to be present but may be empty. The name adds 0A 00, and each
            // enclosing length is 2 larger than in the incomplete row: 2, 4 and 6 in place of 0, 2
            // and 4.
            m.mutable_agent_measure()->mutable_agent_event()->mutable_skill()->set_name("");
          },
          "0A 06 2A 04 3A 02 0A 00"),
      wire_case<AISecurityMeasure>(
          "an empty detection is complete",
          [](auto& m) { m.mutable_agent_measure()->mutable_detection(); }, "0A 02 32 00"),
      wire_case<Agent>(
          "activity type 7 is kept; the type reads agent event",
          [](auto& m) { m.mutable_unknown_fields()->AddVarint(11, 7); }, "58 07",
          [](const Agent& m) {
            // The number 7 is held as unknown field 11, so the typed field counts as unset and its
            // getter falls back to the first value. A reader that skips the has check would take
            // this for a real agent event.
            EXPECT_FALSE(m.has_activity_type());
            EXPECT_EQ(m.activity_type(), AISecurityMeasure::AGENT_EVENT);
          }),
      wire_case<Agent>(
          "field 16 takes a two-byte tag", [](auto& m) { m.set_event_name("x"); }, "82 01 01 78"),
      wire_case<Agent>(
          "resource lists keep order, duplicates and empty entries, each on its own",
          [](auto& m) {
            // Strings are never packed, so each entry has its own tag and length, and the empty
            // one is AA 02 00. Field 37 gives the tag AA 02 and field 38 gives B2 02.
            m.add_resource_identities("a");
            m.add_resource_identities("a");
            m.add_resource_identities("");
            m.add_resource_names("b");
          },
          "AA 02 01 61 AA 02 01 61 AA 02 00 B2 02 01 62"),
      wire_case<Agent>(
          "a flat tool name leaves the activity alone", [](auto& m) { m.set_tool_name("t"); },
          "A2 01 01 74",
          [](const Agent& m) {
            // The tool name is field 20 of the agent measure itself, outside the activity oneof,
            // so setting it selects no activity and leaves the type unset.
            EXPECT_EQ(m.activity_case(), Agent::ACTIVITY_NOT_SET);
            EXPECT_FALSE(m.has_activity_type());
          }),
  });
}

// The action's display names are capitalised words, the other enumerations' lower-case names.
TEST(AiSecurityMeasureSchema, DisplayNames) {
  // The number must belong to the enumeration passed with it: the lookup returns null for an
  // unknown number, and the result is dereferenced at once. The name itself is read from a custom
  // option on the enumeration value.
  auto display = [](const google::protobuf::EnumDescriptor* e, int number) {
    return e->FindValueByNumber(number)->options().GetExtension(proto::dataflow::display_name);
  };
  EXPECT_EQ(display(AISecurityMeasure::Action_descriptor(), AISecurityMeasure::MONITOR), "Monitor");
  EXPECT_EQ(display(AISecurityMeasure::Action_descriptor(), AISecurityMeasure::ENGAGE), "Engage");
  EXPECT_EQ(
      display(AISecurityMeasure::MeasureType_descriptor(), AISecurityMeasure::TOKEN_USAGE_MEASURE),
      "token_usage_measure");
  // This name holds a space and capitals, so it cannot be derived by lower-casing the enumeration
  // value; the option is the source to read.
  EXPECT_EQ(display(OobUcaasMeasure::StreamMeasures::Type_descriptor(),
                    OobUcaasMeasure::StreamMeasures::SCREEN_SHARING),
            "Screen Sharing");
}

// Setting an agent event leaves the activity type as it was; clearing a tool resets its type to
// the first value.
TEST(AiSecurityMeasureSchema, FlatAndNestedFormsStayApart) {
  AISecurityMeasure::AgentMeasure agent;
  // This selects the agent event as the activity and names the tool inside it. The flat activity
  // type and tool name are separate fields, and no accessor keeps them in step.
  agent.mutable_agent_event()->mutable_tool()->set_name("t");
  EXPECT_FALSE(agent.has_activity_type());
  EXPECT_FALSE(agent.has_tool_name());

  AISecurityMeasure::Tool tool;
  tool.set_type(AISecurityMeasure::NATIVE);
  // Clearing drops the presence bit together with the value. Afterwards the getter returns MCP,
  // the default, and not the NATIVE set before.
  tool.Clear();
  EXPECT_FALSE(tool.has_type());
  EXPECT_EQ(tool.type(), AISecurityMeasure::MCP);
}

}  // namespace
}  // namespace vesk_dem_schema_test
