// The notifications schema: the byte examples of its records, its enumerations' validity tests,
// and the names and display names of the device connection origin.
#include "notifications.pb.h"
#include "proto/dataflow/options.pb.h"
#include "wire_table.h"

namespace vesk_dem_schema_test {
namespace {

// Every required field of a statistics sample, all zero: 22 bytes.
const char* const kRequiredStatistics =
    "08 00 10 00 18 00 20 00 30 00 38 00 40 00 48 00 50 00 58 00 60 00";

// A proto2 field set to zero still counts as present, so these eleven calls write a tag and a zero
// byte apiece, 11 x 2 = 22 bytes, matching kRequiredStatistics. The calls may stand in any order
// because the writer sorts by field number: 1 to 4, then 6 to 12. Number 5 is the optional round
// trip time and is left out here.
void set_required_statistics(proto::statistics& m) {
  m.set_throughput_rx(0);
  m.set_throughput_tx(0);
  m.set_capacity_rx(0);
  m.set_capacity_tx(0);
  m.set_server_tx_pkts(0);
  m.set_server_rx_pkts(0);
  m.set_client_rx_pkts(0);
  m.set_client_tx_pkts(0);
  m.set_device_cpu_usage(0);
  m.set_device_mem_usage(0);
  // The sample time is field 12, tag 60, the last pair of the constant. One case below clears it
  // again to get a sample that lacks exactly one required field.
  m.set_sample_time(0);
}

// The smallest initialised tunnel record: site 1/2, tunnel 3, PoP 4, time 5.
void set_minimal_tunnel(proto::tunnel_info& m) {
  // The first mutable_site_key() call creates the nested key and the second returns the same one,
  // so both ids land in one record: 0A 04 08 01 10 02. The tunnel id, PoP and time follow as
  // fields 12, 13 and 14, which gives 60 03 68 04 70 05.
  m.mutable_site_key()->set_account_id(1);
  m.mutable_site_key()->set_site_id(2);
  m.set_tunnel_unique_id(3);
  m.set_pop_id(4);
  m.set_timestamp(5);
}

// The space keeps the last hex pair of one part apart from the first pair of the next. It joins
// text only, so the bytes in b must belong after those in a; for expected output that means higher
// field numbers, or unknown fields.
std::string followed_by(const std::string& a, const std::string& b) { return a + " " + b; }

// The device status, statistics, Wi-Fi and flow-limitation records.
std::vector<WireCase> device_records() {
  // A case gives a message twice, as setter calls and as hex bytes. Where the bytes are a legal
  // input but not what the library writes itself, such as packed numbers or a split sub-message,
  // writes() holds the output form. uninitialized() marks a message that lacks a required field
  // somewhere, and not_utf8() a string field with other bytes.
  return {
      wire_case<proto::device_stability_status>(
          "the first stability level written when set",
          [](auto& m) { m.set_defcon(proto::DEFCON_ALFA); }, "08 01"),
      wire_case<proto::device_stability_status>(
          "stability level 9 is kept; the level still reads the first value",
          [](auto& m) { m.mutable_unknown_fields()->AddVarint(1, 9); }, "08 09",
          [](const proto::device_stability_status& m) {
            // An enumeration in proto2 is closed: a number it does not define goes to the unknown
            // fields and the field stays unset. The getter then returns the default, here the
            // first value, so has_defcon() is what tells a missing level from a real DEFCON_ALFA.
            EXPECT_FALSE(m.has_defcon());
            EXPECT_EQ(m.defcon(), proto::DEFCON_ALFA);
          }),
      wire_case<proto::ha_error_details>(
          "an HA error with the other site",
          [](auto& m) {
            // The site id 300 needs two varint bytes, low seven bits first: 300 = 2 x 128 + 44, so
            // 44 with the continuation bit is AC, and then comes 02.
            m.set_error(proto::HA_VRRP_DIFFERENT_SITE);
            m.set_other_site_id(300);
          },
          "08 01 10 AC 02"),
      wire_case<proto::client_info>(
          "the protocol alone", [](auto& m) { m.set_protocol(proto::DTLS); }, "18 03"),
      wire_case<proto::client_info>(
          "an unlisted protocol leaves the required field unset",
          [](auto& m) { m.mutable_unknown_fields()->AddVarint(3, 18); }, "18 12")
          .uninitialized(),
      wire_case<proto::client_info>(
          "a MAC address carries any bytes",
          [](auto& m) {
            // The protocol is required, so it is set to keep the record complete while the address
            // is tested. The length 2 must be passed to std::string: the literal begins with a
            // zero byte, and without the length the string would end there and be empty.
            m.set_protocol(proto::DTLS);
            m.set_mac_address(std::string("\x00\xFF", 2));
          },
          "18 03 3A 02 00 FF"),
      wire_case<proto::device_info>(
          "both required fields",
          [](auto& m) {
            // The tags show the field numbers: 08 is field 1, the device id, and 28 is field 5,
            // the registration time. The next case sets the id alone and is therefore incomplete.
            m.set_device_id(1);
            m.set_registration_time(2);
          },
          "08 01 28 02"),
      wire_case<proto::device_info>(
          "the size counts the one required field set", [](auto& m) { m.set_device_id(1); },
          "08 01")
          .uninitialized(),
      wire_case<proto::device_info>(
          "a serial that is not UTF-8 comes back unchanged",
          [](auto& m) {
            // Both required fields are set so that the serial is the one unusual thing about this
            // record. The byte FF cannot occur in UTF-8 text, yet a proto2 string field carries it
            // through; 52 01 FF is field 10, length 1, then the byte.
            m.set_device_id(1);
            m.set_registration_time(2);
            m.set_serial("\xFF");
          },
          "08 01 28 02 52 01 FF")
          .not_utf8(),
      wire_case<proto::cellular_info>(
          "a negative signal strength takes ten bytes", [](auto& m) { m.set_signal_strength(-70); },
          "60 BA FF FF FF FF FF FF FF FF 01"),
      wire_case<proto::cellular_info>(
          "field 19 takes a two-byte tag", [](auto& m) { m.set_sim_slot_2_detected(true); },
          "98 01 01"),
      wire_case<proto::cellular_info>(
          "network type 7 is kept as an unknown field",
          [](auto& m) { m.mutable_unknown_fields()->AddVarint(2, 7); }, "10 07",
          [](const proto::cellular_info& m) { EXPECT_FALSE(m.has_network_type()); }),
      wire_case<proto::device_sla_counters>(
          "a negative counter takes ten bytes", [](auto& m) { m.set_pop_move(-1); },
          "08 FF FF FF FF FF FF FF FF FF 01"),
      wire_case<proto::jitter_stats>(
          "a double is eight bytes", [](auto& m) { m.set_jitter(1.5); },
          "09 00 00 00 00 00 00 F8 3F"),
      wire_case<proto::device_interface_status>(
          "DNS server numbers are written one tag each",
          [](auto& m) {
            // A repeated number in proto2 is unpacked unless the schema asks otherwise, so tag 78,
            // field 15 as a varint, is repeated before both values.
            m.add_local_dns_servers_no(1);
            m.add_local_dns_servers_no(2);
          },
          "78 01 78 02"),
      wire_case<proto::device_interface_status>(
          "the packed form is read and written unpacked",
          [](auto& m) {
            // Tag 7A is the same field 15 with the length-delimited wire type: two bytes follow,
            // holding 1 and 2. A parser has to take both forms whatever the schema declares, but
            // the writer follows the declaration, which is why writes() differs from the input.
            m.add_local_dns_servers_no(1);
            m.add_local_dns_servers_no(2);
          },
          "7A 02 01 02")
          .writes("78 01 78 02"),
      wire_case<proto::device_interface_status>(
          "both forms mixed in one input",
          [](auto& m) {
            // Values are appended as they are met, whichever form carries them: 78 01 adds 1, then
            // the packed run 7A 02 02 03 adds 2 and 3. The order of the list therefore follows the
            // order of the input.
            m.add_local_dns_servers_no(1);
            m.add_local_dns_servers_no(2);
            m.add_local_dns_servers_no(3);
          },
          "78 01 7A 02 02 03")
          .writes("78 01 78 02 78 03"),
      wire_case<proto::LACPState>(
          "empty actor flags are present", [](auto& m) { m.mutable_actor_flags(); }, "0A 00",
          [](const proto::LACPState& m) { EXPECT_TRUE(m.has_actor_flags()); }),
      wire_case<proto::LACPState>(
          "partner flags given twice are merged",
          [](auto& m) {
            // A singular sub-message met a second time is merged into the first, not put in its
            // place. The active flag from 08 01 survives when 40 01 brings the expired flag, and
            // one record of four bytes is written: 12 04 08 01 40 01.
            m.mutable_partner_flags()->set_active(true);
            m.mutable_partner_flags()->set_expired(true);
          },
          "12 02 08 01 12 02 40 01")
          .writes("12 04 08 01 40 01"),
      wire_case<proto::channel_metrics>(
          "false is written when set", [](auto& m) { m.set_is_in_use(false); }, "18 00",
          [](const proto::channel_metrics& m) { EXPECT_TRUE(m.has_is_in_use()); }),
      wire_case<proto::radio>(
          "frequency band 2 is kept after the known fields",
          [](auto& m) {
            // The empty channel entry is a known field, 22 00, placed beside the unknown band so
            // that the order can be seen. The input has the band first because its number is 1,
            // but the C++ library writes unknown fields after the known ones.
            m.add_channel_metrics();
            m.mutable_unknown_fields()->AddVarint(1, 2);
          },
          "08 02 22 00",
          [](const proto::radio& m) {
            // Band 2 is not in the enumeration, so the field has no presence and reads its
            // default. The number itself is still in the unknown fields, which is how 08 02 comes
            // out again.
            EXPECT_FALSE(m.has_frequency_band());
            EXPECT_EQ(m.frequency_band(), proto::FREQ_BAND_2_4_GHZ);
          })
          .writes("22 00 08 02"),
      wire_case<proto::ssid>(
          "a negative count takes ten bytes", [](auto& m) { m.set_connected_devices_count(-1); },
          "10 FF FF FF FF FF FF FF FF FF 01"),
      wire_case<proto::device_statistics>(
          "failed tests take a two-byte tag", [](auto& m) { m.add_failed_tests(); }, "82 01 00"),
      wire_case<proto::device_statistics>(
          "Wi-Fi info given twice merges its radios, the first ones first",
          [](auto& m) {
            // Merging a sub-message appends its repeated fields. The first input holds one radio
            // with a modem status, the second two empty radios; together they make three, in that
            // order, and the two lengths of 4 become one of 8. The status marks the first radio so
            // that a changed order would show.
            m.mutable_wifi_info()->add_radio()->set_wifi_modem_status(proto::WIFI_MODEM_OK);
            m.mutable_wifi_info()->add_radio();
            m.mutable_wifi_info()->add_radio();
          },
          "7A 04 0A 02 10 01 7A 04 0A 00 0A 00")
          .writes("7A 08 0A 02 10 01 0A 00 0A 00"),
      wire_case<proto::device_metrics_entry>(
          "an undefined field survives",
          [](auto& m) { m.mutable_unknown_fields()->AddVarint(8, 1); }, "40 01"),
      wire_case<proto::failed_tests_entry>(
          "a name that is not UTF-8 comes back unchanged", [](auto& m) { m.set_name("\xFF"); },
          "0A 01 FF")
          .not_utf8(),
  };
}

// The statistics sample and the connection info.
std::vector<WireCase> statistics_records() {
  // The required fields of a sample are 1 to 4 and 6 to 12. Cases that start from
  // set_required_statistics without clearing anything are complete; the ones that set a single
  // optional field are marked uninitialized().
  return {
      wire_case<proto::statistics>("the eleven required fields, all zero", set_required_statistics,
                                   kRequiredStatistics),
      wire_case<proto::statistics>(
          "without the sample time, an optional field does not help",
          [](auto& m) {
            // The sample starts complete and then loses field 12. The round trip time takes its
            // place in the count, still eleven fields, but completeness depends on which fields
            // are present and not on how many. Though set last, 28 00 is written between 20 00 and
            // 30 00.
            set_required_statistics(m);
            m.clear_sample_time();
            m.set_round_trip_time_ms(0);
          },
          "08 00 10 00 18 00 20 00 28 00 30 00 38 00 40 00 48 00 50 00 58 00")
          .uninitialized(),
      wire_case<proto::statistics>(
          "field 16 takes a two-byte tag",
          [](auto& m) {
            // A tag is the field number times 8 plus the wire type, itself a varint. Number 15 is
            // the last to fit in one byte; 16 gives 128, written 80 01. Being above 12, the field
            // comes after the required ones and can simply be appended.
            set_required_statistics(m);
            m.set_upstream_hops(1);
          },
          followed_by(kRequiredStatistics, "80 01 01")),
      wire_case<proto::statistics>(
          "a negative RSRP takes ten bytes", [](auto& m) { m.set_cellular_rsrp(-100); },
          "A0 03 9C FF FF FF FF FF FF FF FF 01")
          .uninitialized(),
      wire_case<proto::statistics>(
          "the unassigned 13 and 14 are written after the defined fields",
          [](auto& m) {
            // Numbers 13 and 14 have no definition in this record. The input has them before field
            // 12, as a writer that knew them could send them; on output they move behind 60 00,
            // because the library writes the known fields first and then the unknown ones.
            set_required_statistics(m);
            m.mutable_unknown_fields()->AddVarint(13, 1);
            m.mutable_unknown_fields()->AddVarint(14, 2);
          },
          "08 00 10 00 18 00 20 00 30 00 38 00 40 00 48 00 50 00 58 00 68 01 70 02 60 00")
          .writes(followed_by(kRequiredStatistics, "68 01 70 02")),
      wire_case<proto::statistics>(
          "client jitter given twice merges, the later value winning",
          [](auto& m) {
            // Both inputs carry field 3, first 3 and then 5, so the setter states only the
            // surviving value 5. The jitter comes from the first input alone and is kept: 09, then
            // 1.5 as a little-endian double, then 18 05 make the eleven bytes counted by 0B.
            m.mutable_client_jitter_stats()->set_jitter(1.5);
            m.mutable_client_jitter_stats()->set_ofo_packets(5);
          },
          "B2 01 0B 09 00 00 00 00 00 00 F8 3F 18 03 B2 01 02 18 05")
          .writes("B2 01 0B 09 00 00 00 00 00 00 F8 3F 18 05")
          .uninitialized(),
      wire_case<proto::conn_info>(
          "destination type 0 is kept; the type reads preferredIP",
          [](auto& m) { m.mutable_unknown_fields()->AddVarint(8, 0); }, "40 00",
          [](const proto::conn_info& m) {
            // Zero is not a defined destination type here, since the numbering begins at 1 with
            // preferredIP. A zero on the wire is therefore no value at all to this field: it is
            // absent, reads the default and survives as an unknown field.
            EXPECT_FALSE(m.has_dest_type());
            EXPECT_EQ(m.dest_type(), proto::preferredIP);
          }),
      wire_case<proto::conn_info>(
          "false is written when set", [](auto& m) { m.set_is_static_pop_ip(false); }, "28 00"),
  };
}

// The WAN-monitor records.
std::vector<WireCase> wan_monitor_records() {
  // In these records a value equal to the default, such as the first monitor type, is written once
  // it has been set. Presence, not the value, decides what goes on the wire.
  return {
      wire_case<proto::wan_monitor_dst_stats>(
          "a zero loss and the first values are written because they are set",
          [](auto& m) {
            // A loss of 0 gives 10 00 and stays distinct from a loss that was not measured, which
            // would write nothing. The destination is 0A, its length 3 and the letters 61 62 63.
            m.set_destination("abc");
            m.set_packet_loss(0);
            m.set_rtt(12);
            m.set_sample_count(3);
            m.set_spm_destination_type(proto::internet_dest);
            m.set_spm_monitor_type(proto::icmp);
          },
          "0A 03 61 62 63 10 00 18 0C 20 03 28 01 30 01"),
      wire_case<proto::wan_monitor_dst_stats>(
          "the PoP comes after the enumerations",
          [](auto& m) {
            // The monitor type is field 6 and the PoP field 7, hence 30 01 before 38 2A, where 2A
            // is 42.
            m.set_spm_monitor_type(proto::icmp);
            m.set_pop_id(42);
          },
          "30 01 38 2A"),
      wire_case<proto::wan_monitor_dst_stats>(
          "the longest round trip", [](auto& m) { m.set_rtt(5000); }, "18 88 27"),
      wire_case<proto::wan_monitor_dst_stats>(
          "monitor type 8 is kept after the known fields",
          [](auto& m) {
            // A round trip is set next to the unlisted monitor type so that the move is visible:
            // 30 08 stands first in the input and last in the output, though its field number 6 is
            // above the 3 of the round trip.
            m.set_rtt(1);
            m.mutable_unknown_fields()->AddVarint(6, 8);
          },
          "30 08 18 01",
          [](const proto::wan_monitor_dst_stats& m) {
            // The getter alone would report icmp for a record whose monitor type was something
            // else, so a reader that cares has to ask has_spm_monitor_type() first.
            EXPECT_FALSE(m.has_spm_monitor_type());
            EXPECT_EQ(m.spm_monitor_type(), proto::icmp);
          })
          .writes("18 01 30 08"),
      wire_case<proto::wan_monitor_stats>(
          "a time stamp", [](auto& m) { m.set_timestamp(300); }, "08 AC 02"),
      wire_case<proto::wan_monitor_stats>(
          "a negative time stamp takes ten bytes", [](auto& m) { m.set_timestamp(-1); },
          "08 FF FF FF FF FF FF FF FF FF 01"),
      wire_case<proto::wan_monitor_stats>(
          "the public address is four bytes, least significant first",
          [](auto& m) { m.set_public_ip(0x0A000001); }, "35 01 00 00 0A"),
      wire_case<proto::wan_monitor_stats>(
          "transport type 3 is kept", [](auto& m) { m.mutable_unknown_fields()->AddVarint(4, 3); },
          "20 03",
          [](const proto::wan_monitor_stats& m) {
            // The defined transports do not include 3, so the field stays unset and reads
            // internet, its first value.
            EXPECT_FALSE(m.has_spm_transport_type());
            EXPECT_EQ(m.spm_transport_type(), proto::internet);
          }),
      wire_case<proto::wan_monitor_stats>(
          "destinations keep their order",
          [](auto& m) {
            // The two add_destinations() calls append two separate records, unlike mutable_ calls,
            // which return the same one again. They are written in the order they were added, with
            // the tag 12 and a length of their own.
            m.add_destinations()->set_destination("a");
            m.add_destinations()->set_destination("b");
          },
          "12 03 0A 01 61 12 03 0A 01 62"),
  };
}

// The connectivity events, tunnel records and realtime data.
std::vector<WireCase> tunnel_records() {
  // A tunnel record is complete with its site key, tunnel id, PoP and time stamp. Cases that set
  // one other field on its own are marked uninitialized(), which lets the bytes show just the
  // field under test.
  return {
      wire_case<proto::tunnel_info>("the smallest initialised record", set_minimal_tunnel,
                                    "0A 04 08 01 10 02 60 03 68 04 70 05"),
      wire_case<proto::tunnel_info>(
          "without the time stamp",
          [](auto& m) {
            // Clearing removes the presence as well as the value, so 70 05 disappears from the
            // output and the record is incomplete; setting the time to 0 would have left it
            // complete.
            set_minimal_tunnel(m);
            m.clear_timestamp();
          },
          "0A 04 08 01 10 02 60 03 68 04")
          .uninitialized(),
      wire_case<proto::tunnel_info>(
          "a client record without its protocol",
          [](auto& m) {
            // Calling mutable_client_info() is enough to make the nested record present, written
            // as 12 00. Completeness is checked through nested messages, so its missing protocol
            // makes the whole tunnel record incomplete although the tunnel's own required fields
            // are set.
            set_minimal_tunnel(m);
            m.mutable_client_info();
          },
          "0A 04 08 01 10 02 12 00 60 03 68 04 70 05")
          .uninitialized(),
      wire_case<proto::tunnel_info>(
          "an update reason", [](auto& m) { m.set_updatereason(proto::FULL_REQUEST); }, "A0 01 02")
          .uninitialized(),
      wire_case<proto::tunnel_info>(
          "update reason 0 is kept; the reason reads SERVER_INIT",
          [](auto& m) { m.mutable_unknown_fields()->AddVarint(20, 0); }, "A0 01 00",
          [](const proto::tunnel_info& m) {
            // The update reasons begin at 1, so a 0 on the wire is kept as an unknown field.
            // SERVER_INIT here is the default of an unset field and does not mean that the sender
            // gave that reason.
            EXPECT_FALSE(m.has_updatereason());
            EXPECT_EQ(m.updatereason(), proto::SERVER_INIT);
          })
          .uninitialized(),
      wire_case<proto::tunnel_info>(
          "worker ids are written one tag each",
          [](auto& m) {
            // Field 41 times 8 is 328, written as the varint C8 02. That two-byte tag is repeated
            // for both ids.
            m.add_tunnel_additional_worker_ids(5);
            m.add_tunnel_additional_worker_ids(6);
          },
          "C8 02 05 C8 02 06")
          .uninitialized(),
      wire_case<proto::tunnel_info>(
          "packed worker ids are read and written unpacked",
          [](auto& m) {
            // CA 02 is field 41 again with wire type 2, followed by the length 2 and the ids 5 and
            // 6. Reading accepts it, while writing returns to the unpacked form of the case above.
            m.add_tunnel_additional_worker_ids(5);
            m.add_tunnel_additional_worker_ids(6);
          },
          "CA 02 02 05 06")
          .writes("C8 02 05 C8 02 06")
          .uninitialized(),
      wire_case<proto::tunnel_info>(
          "the last field", [](auto& m) { m.set_ppk_active(true); }, "90 03 01")
          .uninitialized(),
      wire_case<proto::tunnel_info>(
          "the unassigned 21 comes after the known fields",
          [](auto& m) {
            // Field 21 is not defined in this record. The input places A8 01 01 ahead of
            // everything, and the output has it behind the complete known record.
            set_minimal_tunnel(m);
            m.mutable_unknown_fields()->AddVarint(21, 1);
          },
          "A8 01 01 0A 04 08 01 10 02 60 03 68 04 70 05")
          .writes("0A 04 08 01 10 02 60 03 68 04 70 05 A8 01 01"),
      wire_case<proto::connectivity_interface_event>(
          "an interface event",
          [](auto& m) {
            m.set_interface_name("eth0");
            m.set_device_id("7");
            m.set_entity_change_reason(proto::STATE_CHANGE);
          },
          "0A 04 65 74 68 30 12 01 37 18 01"),
      wire_case<proto::connectivity_interface_event>(
          "without its reason, which still reads STATE_CHANGE",
          [](auto& m) {
            m.set_interface_name("eth0");
            m.set_device_id("7");
          },
          "0A 04 65 74 68 30 12 01 37",
          [](const proto::connectivity_interface_event& m) {
            // The getter gives STATE_CHANGE for an event that carries no reason, the same as for
            // the case above that does carry it. What separates the two is presence, and with it
            // whether the event is complete.
            EXPECT_EQ(m.entity_change_reason(), proto::STATE_CHANGE);
          })
          .uninitialized(),
      wire_case<proto::AppStatus>(
          "an application's state",
          [](auto& m) {
            m.set_app_id(7);
            m.set_probing_status(proto::PROBING_DOWN);
            m.set_routing_up(true);
          },
          "08 07 10 01 18 01"),
      wire_case<proto::connectivity_entity_event>(
          "entity type 3 is kept as an unknown field",
          [](auto& m) { m.mutable_unknown_fields()->AddVarint(4, 3); }, "20 03",
          [](const proto::connectivity_entity_event& m) { EXPECT_FALSE(m.has_entity_type()); })
          .uninitialized(),
      wire_case<proto::connectivity_updates>(
          "a tunnel record without its PoP makes the list uninitialised",
          [](auto& m) {
            // The returned pointers refer to records owned by their parents, so changes through
            // them show in m. From inside out the lengths are 10 for the tunnel without its PoP,
            // and 6 + 2 + 10 = 18, hex 12, for the update.
            proto::connectivity_update* update = m.add_connectivityupdates();
            update->mutable_site_key()->set_account_id(1);
            update->mutable_site_key()->set_site_id(2);
            proto::tunnel_info* tunnel = update->add_updates();
            set_minimal_tunnel(*tunnel);
            // The PoP is removed from an otherwise complete tunnel, two levels below the list.
            // That one gap must surface at the top, because completeness is checked through every
            // repeated record.
            tunnel->clear_pop_id();
          },
          "0A 12 0A 04 08 01 10 02 12 0A 0A 04 08 01 10 02 60 03 70 05")
          .uninitialized(),
      wire_case<proto::interface_data>(
          "interface type 14 is taken",
          [](auto& m) { m.set_interface_type(proto::interface_dest_type(14)); }, "10 0E"),
      wire_case<proto::interface_data>(
          "interface type 15 is kept as an unknown field",
          [](auto& m) { m.mutable_unknown_fields()->AddVarint(2, 15); }, "10 0F",
          [](const proto::interface_data& m) { EXPECT_FALSE(m.has_interface_type()); }),
      wire_case<proto::interface_data>(
          "an uninitialised tunnel in the history", [](auto& m) { m.add_tunnel_history(); },
          "22 00")
          .uninitialized(),
      wire_case<proto::device_data>(
          "a current tunnel without its required fields, both own fields set",
          [](auto& m) {
            // The device's own two fields are set so that the failure can come only from the
            // tunnel nested in its interface list.
            m.set_device_id(1);
            m.set_last_connection_time_of_device(2);
            // One chain creates the interface, its current tunnel and the site key, nesting as 22
            // 08, 1A 06, 0A 04. The tunnel is present through its key alone and lacks its id, PoP
            // and time.
            proto::UserKey* key =
                m.add_interface_list()->mutable_current_tunnel()->mutable_site_key();
            key->set_account_id(1);
            key->set_site_id(2);
          },
          "08 01 10 02 22 08 1A 06 0A 04 08 01 10 02")
          .uninitialized(),
      wire_case<proto::site_realtime_data>(
          "an uninitialised device", [](auto& m) { m.add_device_list(); }, "0A 00")
          .uninitialized(),
  };
}

// The update lists, realtime messages, tunnel statistics, last-mile and upgrade records.
std::vector<WireCase> list_and_report_records() {
  return {
      wire_case<proto::one_update>(
          "the only update type is written because it is set",
          [](auto& m) {
            // TUNNEL_INFO has the number 0. As the field tracks presence, setting it still writes
            // 08 00, and the required type counts as given.
            m.set_message_type(proto::TUNNEL_INFO);
            m.set_message_data("abc");
          },
          "08 00 12 03 61 62 63"),
      wire_case<proto::one_update>(
          "update type 1 is kept after the known field, and the update is incomplete",
          [](auto& m) {
            // The empty data is present too, as 12 00, so what is missing is the message type:
            // number 1 is undefined, goes to the unknown fields and does not satisfy the required
            // field. A receiver with this schema sees an incomplete update and not one of another
            // type.
            m.set_message_data("");
            m.mutable_unknown_fields()->AddVarint(1, 1);
          },
          "08 01 12 00")
          .writes("12 00 08 01")
          .uninitialized(),
      wire_case<proto::update_list_new>(
          "a full list without updates",
          [](auto& m) {
            // Field 1 is the nested revision, field 3 the PoP and field 4 the list type, where
            // FULL is 2. The list is complete with no updates in it.
            m.mutable_revision()->set_start_time(1);
            m.mutable_revision()->set_cur_revision(2);
            m.set_pop_id(5);
            m.set_type(proto::FULL);
          },
          "0A 04 08 01 10 02 18 05 20 02"),
      wire_case<proto::update_list_new>(
          "a revision given twice is merged",
          [](auto& m) {
            // The input splits the revision in two, start time first and current number second.
            // Completeness concerns the merged result, so halves that hold one number apiece still
            // end as a full revision and a complete list.
            m.mutable_revision()->set_start_time(1);
            m.mutable_revision()->set_cur_revision(2);
            m.set_pop_id(5);
            m.set_type(proto::FULL);
          },
          "0A 02 08 01 0A 02 10 02 18 05 20 02")
          .writes("0A 04 08 01 10 02 18 05 20 02"),
      wire_case<proto::new_realtime_message>(
          "the unassigned 1 and 2 come after the tunnel records",
          [](auto& m) {
            // Undefined fields keep their own order, 1 before 2, but both move behind the tunnel
            // that stood between them in the input. The tunnel's length 0C is 6 bytes of site key
            // plus three pairs.
            set_minimal_tunnel(*m.add_tunnel());
            m.mutable_unknown_fields()->AddVarint(1, 1);
            m.mutable_unknown_fields()->AddLengthDelimited(2, "");
          },
          "08 01 1A 0C 0A 04 08 01 10 02 60 03 68 04 70 05 12 00")
          .writes("1A 0C 0A 04 08 01 10 02 60 03 68 04 70 05 08 01 12 00"),
      wire_case<proto::tunnel_last_mile_info>(
          "site 0 is written because it is set",
          [](auto& m) {
            // A site id of 0 meets the requirement because it was set; the key is written as 08 01
            // 10 00. The case further down that leaves the site out has the key 08 01 and is
            // incomplete.
            m.mutable_site_key()->set_account_id(1);
            m.mutable_site_key()->set_site_id(0);
            m.set_device_id(7);
          },
          "0A 04 08 01 10 00 10 07"),
      wire_case<proto::tunnel_last_mile_info>(
          "the client origin is written because it is set",
          [](auto& m) {
            // The client origin is number 0, so 58 00 is the only sign on the wire that the sender
            // stated it. Left unset, the field would read the same value with nothing written, as
            // in the case above.
            m.mutable_site_key()->set_account_id(1);
            m.mutable_site_key()->set_site_id(0);
            m.set_device_id(7);
            m.set_device_connection_origin(proto::DEVICE_CONNECTION_ORIGIN_CLIENT);
          },
          "0A 04 08 01 10 00 10 07 58 00"),
      wire_case<proto::tunnel_last_mile_info>(
          "origin 5 is kept after the known fields",
          [](auto& m) {
            m.mutable_site_key()->set_account_id(1);
            m.mutable_site_key()->set_site_id(0);
            m.set_device_id(7);
            m.mutable_unknown_fields()->AddVarint(11, 5);
          },
          "58 05 0A 04 08 01 10 00 10 07",
          [](const proto::tunnel_last_mile_info& m) {
            // Origin 5 leaves the field unset, and reading it would give the client origin.
            // Presence has to be checked before such a record is taken for a client's.
            EXPECT_FALSE(m.has_device_connection_origin());
          })
          .writes("0A 04 08 01 10 00 10 07 58 05"),
      wire_case<proto::tunnel_last_mile_info>(
          "a site key without its site",
          [](auto& m) {
            // The account alone gives 0A 02 08 01. The device id is set as well, which leaves the
            // site id inside the key as the missing piece.
            m.mutable_site_key()->set_account_id(1);
            m.set_device_id(7);
          },
          "0A 02 08 01 10 07")
          .uninitialized(),
      wire_case<proto::tunnel_stats_info>(
          "field 16 takes a two-byte tag",
          [](auto& m) { m.set_port_util_transport_type(proto::PORT_CLOUD); }, "80 01 01")
          .uninitialized(),
      wire_case<proto::tunnel_stats_info>(
          "a device name", [](auto& m) { m.set_device_name("abc"); }, "A2 01 03 61 62 63")
          .uninitialized(),
      wire_case<proto::tunnel_stats_info>(
          "SIM 3 is kept; the SIM reads SIM1",
          [](auto& m) { m.mutable_unknown_fields()->AddVarint(19, 3); }, "98 01 03",
          [](const proto::tunnel_stats_info& m) {
            // SIM numbers begin at 1, so an unset field reads SIM1, and so does a record that came
            // with SIM 3.
            EXPECT_FALSE(m.has_sim_num());
            EXPECT_EQ(m.sim_num(), proto::SIM1);
          })
          .uninitialized(),
      wire_case<proto::edgebox_failed_upgrade>(
          "a failed upgrade",
          [](auto& m) {
            // This outcome has the number 100, hex 64. The cases below show that the defined
            // outcomes have gaps: 0 and 143 are taken, while 99 and 144 are kept as unknown
            // fields.
            m.set_reason(proto::unknown_error);
            m.set_id("abc");
          },
          "08 64 12 03 61 62 63"),
      wire_case<proto::edgebox_failed_upgrade>(
          "outcome 0 is taken", [](auto& m) { m.set_reason(proto::no_data); }, "08 00"),
      wire_case<proto::edgebox_failed_upgrade>(
          "outcome 143 is taken", [](auto& m) { m.set_reason(proto::upgrade_status(143)); },
          "08 8F 01"),
      wire_case<proto::edgebox_failed_upgrade>(
          "outcome 99 is kept as an unknown field",
          [](auto& m) { m.mutable_unknown_fields()->AddVarint(1, 99); }, "08 63"),
      wire_case<proto::edgebox_failed_upgrade>(
          "outcome 144 is kept as an unknown field",
          [](auto& m) { m.mutable_unknown_fields()->AddVarint(1, 144); }, "08 90 01"),
      wire_case<proto::tunnel_extra_data>(
          "whatever it meets is kept", [](auto& m) { m.mutable_unknown_fields()->AddVarint(1, 1); },
          "08 01"),
      wire_case<proto::upgrade_info>(
          "failed upgrades keep their order",
          [](auto& m) {
            m.add_failed_upgrades()->set_id("a");
            m.add_failed_upgrades()->set_id("b");
          },
          "0A 03 12 01 61 0A 03 12 01 62"),
  };
}

TEST(NotificationsSchema, ByteExamples) {
  // The five groups are gathered into one table first, so that a single call checks them together.
  std::vector<WireCase> table;
  // The list deduces one function-pointer type from its members, so a new group has to take no
  // arguments and return a vector of cases as the others do. It also has to be named here to be
  // run.
  for (auto part : {device_records, statistics_records, wan_monitor_records, tunnel_records,
                    list_and_report_records}) {
    // The vector returned by part() lives until the inner loop ends, so its cases can be moved out
    // instead of copied.
    for (WireCase& c : part()) table.push_back(std::move(c));
  }
  check_wire_table(table);
}

// The generated _IsValid functions say which numbers an enumeration defines. For these closed
// enumerations that is also the line between a number that sets the field and one that is kept as
// an unknown field, so changing a row here changes how received data is read.
TEST(NotificationsSchema, ValidityTests) {
  struct Case {
    const char* enumeration;
    // Taking a plain int lets the table ask about numbers that no enumerator has, and gives the
    // functions of different enumerations one common type.
    bool (*is_valid)(int);
    int number;
    bool valid;
  };
  // The rows probe the edges of the ranges: the origin is tried at -1, 0, 1 and 2, and entity
  // events at 17 and 18. Five enumerations are checked for rejecting 0 alone, since they have no
  // zero value and a zero on the wire must not pass for a real one.
  const Case cases[] = {
      {"DeviceConnectionOrigin", proto::DeviceConnectionOrigin_IsValid, 0, true},
      {"DeviceConnectionOrigin", proto::DeviceConnectionOrigin_IsValid, 1, true},
      {"DeviceConnectionOrigin", proto::DeviceConnectionOrigin_IsValid, -1, false},
      {"DeviceConnectionOrigin", proto::DeviceConnectionOrigin_IsValid, 2, false},
      {"update_list_type", proto::update_list_type_IsValid, 0, false},
      {"update_reason", proto::update_reason_IsValid, 0, false},
      {"physical_interface_type", proto::physical_interface_type_IsValid, 0, false},
      {"stats_info_type", proto::stats_info_type_IsValid, 0, false},
      {"sim_num", proto::sim_num_IsValid, 0, false},
      {"entity_event", proto::entity_event_IsValid, 0, false},
      {"entity_event", proto::entity_event_IsValid, 17, true},
      {"entity_event", proto::entity_event_IsValid, 18, false},
      {"client_capabilites", proto::client_capabilites_IsValid, 0, true},
      {"client_capabilites", proto::client_capabilites_IsValid, 1, false},
      {"update_type", proto::update_type_IsValid, 0, true},
      {"update_type", proto::update_type_IsValid, 1, false},
  };
  for (const Case& c : cases) {
    // The name and number are printed on failure, because the expression by itself would look
    // alike for all rows.
    EXPECT_EQ(c.is_valid(c.number), c.valid) << c.enumeration << " " << c.number;
  }
}

// The report renders the origin by the name its descriptor gives; the display names are option
// data of the value descriptors.
TEST(NotificationsSchema, ConnectionOriginNames) {
  EXPECT_EQ(proto::DeviceConnectionOrigin_Name(0), "DEVICE_CONNECTION_ORIGIN_CLIENT");
  EXPECT_EQ(proto::DeviceConnectionOrigin_Name(1), "DEVICE_CONNECTION_ORIGIN_SITE");
  // A number without a value has no name, and the generated function returns an empty string for
  // it. A report that prints the name directly would show nothing there.
  EXPECT_EQ(proto::DeviceConnectionOrigin_Name(7), "");
  const google::protobuf::EnumDescriptor* origin = proto::DeviceConnectionOrigin_descriptor();
  // The descriptor lookup answers the same question with a null pointer, so the result for a
  // received number has to be tested before its options are read.
  EXPECT_EQ(origin->FindValueByNumber(7), nullptr);
  // The display name is an extension of the value options, declared in the included options
  // header. It is separate text from the enumerator's identifier, so renaming one leaves the other
  // as it was.
  EXPECT_EQ(origin->FindValueByNumber(0)->options().GetExtension(proto::dataflow::display_name),
            "Vesk Client");
  EXPECT_EQ(origin->FindValueByNumber(1)->options().GetExtension(proto::dataflow::display_name),
            "Site");
  proto::DeviceConnectionOrigin parsed;
  // Parsing takes the identifier and not the display name "Site". The assertion stops the test on
  // failure, because parsed holds no value until the call succeeds.
  ASSERT_TRUE(proto::DeviceConnectionOrigin_Parse("DEVICE_CONNECTION_ORIGIN_SITE", &parsed));
  EXPECT_EQ(parsed, proto::DEVICE_CONNECTION_ORIGIN_SITE);
}

}  // namespace
}  // namespace vesk_dem_schema_test
