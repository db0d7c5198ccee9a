// The class binding and the flat binding exchange randomly filled registration requests and
// posture reports unchanged, in both directions.
#include <google/protobuf/util/message_differencer.h>

#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

#include "dtls_commands_v2.pb-c.h"
#include "dtls_commands_v2.pb.h"
#include "test_support.h"
#include "vesk-unique.h"

namespace vesk_proto_cross_binding_test {

namespace gp = google::protobuf;
namespace pb = proto::dtls_cmd_v2;

constexpr int kRounds = 200;

std::string random_text(std::mt19937_64& rng, bool binary) {
  std::string s(rng() % 12, '\0');
  for (char& c : s) c = static_cast<char>(binary ? rng() % 256 : 32 + rng() % 95);
  return s;
}

void fill_class(gp::Message* msg, std::mt19937_64& rng, int depth);

// How many values a field gets: required fields one, optional ones most of the time, repeated
// ones 0 to 3; below the fourth level no message at all.
int class_value_count(const gp::FieldDescriptor* f, std::mt19937_64& rng, int depth) {
  int count =
      f->is_repeated() ? static_cast<int>(rng() % 4) : (f->is_required() || rng() % 4 != 0 ? 1 : 0);
  if (f->cpp_type() == gp::FieldDescriptor::CPPTYPE_MESSAGE && depth > 3) count = 0;
  return count;
}

// One random value set into the field, or added to it when it is repeated.
void add_class_value(gp::Message* msg, const gp::FieldDescriptor* f, std::mt19937_64& rng,
                     int depth) {
  const gp::Reflection* r = msg->GetReflection();
  bool rep = f->is_repeated();
  switch (f->cpp_type()) {
    case gp::FieldDescriptor::CPPTYPE_INT32: {
      int32_t v = static_cast<int32_t>(rng());
      rep ? r->AddInt32(msg, f, v) : r->SetInt32(msg, f, v);
      break;
    }
    case gp::FieldDescriptor::CPPTYPE_INT64: {
      int64_t v = static_cast<int64_t>(rng());
      rep ? r->AddInt64(msg, f, v) : r->SetInt64(msg, f, v);
      break;
    }
    case gp::FieldDescriptor::CPPTYPE_UINT32: {
      uint32_t v = static_cast<uint32_t>(rng() >> (rng() % 32));
      rep ? r->AddUInt32(msg, f, v) : r->SetUInt32(msg, f, v);
      break;
    }
    case gp::FieldDescriptor::CPPTYPE_UINT64: {
      uint64_t v = rng() >> (rng() % 64);
      rep ? r->AddUInt64(msg, f, v) : r->SetUInt64(msg, f, v);
      break;
    }
    case gp::FieldDescriptor::CPPTYPE_BOOL: {
      bool v = rng() % 2 != 0;
      rep ? r->AddBool(msg, f, v) : r->SetBool(msg, f, v);
      break;
    }
    case gp::FieldDescriptor::CPPTYPE_ENUM: {
      const gp::EnumDescriptor* e = f->enum_type();
      const gp::EnumValueDescriptor* v = e->value(static_cast<int>(rng() % e->value_count()));
      rep ? r->AddEnum(msg, f, v) : r->SetEnum(msg, f, v);
      break;
    }
    case gp::FieldDescriptor::CPPTYPE_STRING: {
      std::string v = random_text(rng, f->type() == gp::FieldDescriptor::TYPE_BYTES);
      rep ? r->AddString(msg, f, v) : r->SetString(msg, f, v);
      break;
    }
    case gp::FieldDescriptor::CPPTYPE_MESSAGE:
      fill_class(rep ? r->AddMessage(msg, f) : r->MutableMessage(msg, f), rng, depth + 1);
      break;
    default:
      FAIL() << "field type not in the schema: " << f->full_name();
  }
}

// Class side: every field of the message set by reflection with a random value.
void fill_class(gp::Message* msg, std::mt19937_64& rng, int depth) {
  const gp::Descriptor* d = msg->GetDescriptor();
  for (int i = 0; i < d->field_count(); ++i) {
    const gp::FieldDescriptor* f = d->field(i);
    const int count = class_value_count(f, rng, depth);
    for (int k = 0; k < count; ++k) {
      add_class_value(msg, f, rng, depth);
      // A field of a type the filler does not know ends the fill, as the failure above says.
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

// Flat side: the same over the protobuf-c descriptors, with all memory held by the arena.
class FlatFiller {
 public:
  explicit FlatFiller(std::mt19937_64& rng) : rng_(rng) {}

  ProtobufCMessage* make(const ProtobufCMessageDescriptor* d, int depth) {
    auto* msg = static_cast<ProtobufCMessage*>(alloc(d->sizeof_message));
    d->message_init(msg);
    auto* base = reinterpret_cast<uint8_t*>(msg);
    for (unsigned i = 0; i < d->n_fields; ++i) {
      const ProtobufCFieldDescriptor& f = d->fields[i];
      bool message = f.type == PROTOBUF_C_TYPE_MESSAGE;
      if (f.label == PROTOBUF_C_LABEL_REPEATED) {
        size_t n = (message && depth > 3) ? 0 : rng_() % 4;
        size_t width = element_size(f);
        auto* array = static_cast<uint8_t*>(alloc(width * (n == 0 ? 1 : n)));
        for (size_t k = 0; k < n; ++k) set_value(f, array + k * width, depth);
        *reinterpret_cast<size_t*>(base + f.quantifier_offset) = n;
        *reinterpret_cast<void**>(base + f.offset) = n == 0 ? nullptr : array;
        continue;
      }
      bool present = f.label == PROTOBUF_C_LABEL_REQUIRED || rng_() % 4 != 0;
      if (message && depth > 3) present = false;
      if (!present) continue;
      set_value(f, base + f.offset, depth);
      bool has_flag = f.label == PROTOBUF_C_LABEL_OPTIONAL && f.type != PROTOBUF_C_TYPE_STRING &&
                      f.type != PROTOBUF_C_TYPE_MESSAGE;
      if (has_flag) *reinterpret_cast<protobuf_c_boolean*>(base + f.quantifier_offset) = 1;
    }
    return msg;
  }

 private:
  void* alloc(size_t n) {
    blocks_.emplace_back(n + 16, 0);
    return blocks_.back().data();
  }

  static size_t element_size(const ProtobufCFieldDescriptor& f) {
    switch (f.type) {
      case PROTOBUF_C_TYPE_INT64:
      case PROTOBUF_C_TYPE_UINT64:
      case PROTOBUF_C_TYPE_DOUBLE:
        return 8;
      case PROTOBUF_C_TYPE_STRING:
      case PROTOBUF_C_TYPE_MESSAGE:
        return sizeof(void*);
      case PROTOBUF_C_TYPE_BYTES:
        return sizeof(ProtobufCBinaryData);
      default:
        return 4;
    }
  }

  void set_value(const ProtobufCFieldDescriptor& f, uint8_t* at, int depth) {
    switch (f.type) {
      case PROTOBUF_C_TYPE_INT32: {
        int32_t v = static_cast<int32_t>(rng_());
        std::memcpy(at, &v, 4);
        break;
      }
      case PROTOBUF_C_TYPE_UINT32:
      case PROTOBUF_C_TYPE_FIXED32: {
        uint32_t v = static_cast<uint32_t>(rng_() >> (rng_() % 32));
        std::memcpy(at, &v, 4);
        break;
      }
      case PROTOBUF_C_TYPE_INT64: {
        int64_t v = static_cast<int64_t>(rng_());
        std::memcpy(at, &v, 8);
        break;
      }
      case PROTOBUF_C_TYPE_UINT64: {
        uint64_t v = rng_() >> (rng_() % 64);
        std::memcpy(at, &v, 8);
        break;
      }
      case PROTOBUF_C_TYPE_DOUBLE: {
        double v = static_cast<double>(static_cast<int64_t>(rng_())) / 1024.0;
        std::memcpy(at, &v, 8);
        break;
      }
      case PROTOBUF_C_TYPE_BOOL: {
        auto v = static_cast<protobuf_c_boolean>(rng_() % 2);
        std::memcpy(at, &v, sizeof(v));
        break;
      }
      case PROTOBUF_C_TYPE_ENUM: {
        const auto* e = static_cast<const ProtobufCEnumDescriptor*>(f.descriptor);
        int v = e->values[rng_() % e->n_values].value;
        std::memcpy(at, &v, 4);
        break;
      }
      case PROTOBUF_C_TYPE_STRING: {
        std::string text = random_text(rng_, false);
        char* s = static_cast<char*>(alloc(text.size() + 1));
        std::memcpy(s, text.c_str(), text.size() + 1);
        std::memcpy(at, &s, sizeof(s));
        break;
      }
      case PROTOBUF_C_TYPE_BYTES: {
        std::string data = random_text(rng_, true);
        ProtobufCBinaryData v;
        v.len = data.size();
        v.data = static_cast<uint8_t*>(alloc(data.size()));
        std::memcpy(v.data, data.data(), data.size());
        std::memcpy(at, &v, sizeof(v));
        break;
      }
      case PROTOBUF_C_TYPE_MESSAGE: {
        ProtobufCMessage* sub =
            make(static_cast<const ProtobufCMessageDescriptor*>(f.descriptor), depth + 1);
        // NOLINTNEXTLINE(bugprone-sizeof-expression): the field holds the pointer itself
        std::memcpy(at, &sub, sizeof(sub));
        break;
      }
      default:
        ADD_FAILURE() << "field type not in the schema: " << f.name;
    }
  }

  std::mt19937_64& rng_;
  std::deque<std::vector<uint8_t>> blocks_;
};

std::string flat_pack(const ProtobufCMessage* msg) {
  std::string out(protobuf_c_message_get_packed_size(msg), '\0');
  EXPECT_EQ(protobuf_c_message_pack(msg, reinterpret_cast<uint8_t*>(out.data())), out.size());
  return out;
}

// Bytes through the flat binding: unpacked and packed again they must not change.
std::string flat_round_trip(const ProtobufCMessageDescriptor* d, const std::string& wire) {
  vesk::pbc_ptr<> msg(protobuf_c_message_unpack(d, nullptr, wire.size(),
                                                reinterpret_cast<const uint8_t*>(wire.data())));
  EXPECT_NE(msg, nullptr);
  if (!msg) return "";
  EXPECT_EQ(msg->n_unknown_fields, 0u);
  return flat_pack(msg.get());
}

struct Pair {
  const char* name;
  const gp::Message* prototype;
  const ProtobufCMessageDescriptor* flat;
};

std::vector<Pair> pairs() {
  return {{"RegisterVpnClientReq", &pb::RegisterVpnClientReq::default_instance(),
           &proto__dtls_cmd_v2__register_vpn_client_req__descriptor},
          {"DevicePostureReportReq", &pb::DevicePostureReportReq::default_instance(),
           &proto__dtls_cmd_v2__device_posture_report_req__descriptor}};
}

TEST(CrossBinding, ClassToFlatAndBack) {
  std::mt19937_64 rng(20261218);
  for (const Pair& p : pairs()) {
    size_t total = 0;
    for (int round = 0; round < kRounds; ++round) {
      std::unique_ptr<gp::Message> msg(p.prototype->New());
      fill_class(msg.get(), rng, 0);
      ASSERT_TRUE(msg->IsInitialized());
      std::string wire = msg->SerializeAsString();
      total += wire.size();
      std::string through_flat = flat_round_trip(p.flat, wire);
      ASSERT_EQ(through_flat, wire) << p.name << " round " << round;
      std::unique_ptr<gp::Message> back(p.prototype->New());
      ASSERT_TRUE(back->ParseFromString(through_flat));
      ASSERT_TRUE(gp::util::MessageDifferencer::Equals(*msg, *back)) << p.name;
    }
    EXPECT_GT(total, size_t{kRounds} * 40) << p.name << ": the fill left the messages nearly empty";
  }
}

TEST(CrossBinding, FlatToClassAndBack) {
  std::mt19937_64 rng(7);
  for (const Pair& p : pairs()) {
    size_t total = 0;
    for (int round = 0; round < kRounds; ++round) {
      FlatFiller filler(rng);
      const ProtobufCMessage* flat = filler.make(p.flat, 0);
      std::string wire = flat_pack(flat);
      total += wire.size();
      std::unique_ptr<gp::Message> msg(p.prototype->New());
      ASSERT_TRUE(msg->ParseFromString(wire)) << p.name << " round " << round;
      EXPECT_EQ(msg->GetReflection()->GetUnknownFields(*msg).field_count(), 0);
      std::string through_class = msg->SerializeAsString();
      ASSERT_EQ(through_class, wire) << p.name << " round " << round;
      ASSERT_EQ(flat_round_trip(p.flat, through_class), wire);
    }
    EXPECT_GT(total, size_t{kRounds} * 40) << p.name << ": the fill left the messages nearly empty";
  }
}

// A report as the posture collection builds it, field by field across the bindings.
TEST(CrossBinding, PostureReportFieldValues) {
  pb::DevicePostureReportReq report;
  report.set_os_type(proto::OS_LINUX);
  report.set_capabilities(17399);
  report.set_posture_config_version(7);
  pb::DevicePostureProduct* own = report.add_products();
  own->set_type(proto::client_sdp);
  own->set_product_id(3);
  own->set_vendor_name("Vesk Networks");
  own->set_product_name("Vesk Client");
  pb::DevicePostureProperty* version = own->add_properties();
  version->set_id(pb::version);
  version->set_value("6.0.1.9678");
  pb::DevicePostureProduct* disk = report.add_products();
  disk->set_type(proto::disk_encryption);
  disk->add_attributes(pb::fully_encrypted);
  disk->add_attributes(pb::state_encrypted);
  report.mutable_device_joined_domain()->mutable_azure_ad()->set_tenant_id("t-1");
  report.mutable_posture_os_info()->set_major(22);
  std::string wire = report.SerializeAsString();

  vesk::pbc_ptr<Proto__DtlsCmdV2__DevicePostureReportReq> flat(
      proto__dtls_cmd_v2__device_posture_report_req__unpack(
          nullptr, wire.size(), reinterpret_cast<const uint8_t*>(wire.data())));
  ASSERT_NE(flat, nullptr);
  EXPECT_TRUE(flat->has_os_type);
  EXPECT_EQ(flat->os_type, PROTO__CLIENT_OS_TYPE__OS_LINUX);
  EXPECT_EQ(flat->capabilities, 17399u);
  EXPECT_EQ(flat->oesis_version, nullptr);
  ASSERT_EQ(flat->n_products, 2u);
  EXPECT_EQ(flat->products[0]->type, PROTO__DEVICE_POSTURE_PRODUCT_TYPE__client_sdp);
  EXPECT_FALSE(flat->products[0]->has_vendor_id);
  EXPECT_STREQ(flat->products[0]->vendor_name, "Vesk Networks");
  ASSERT_EQ(flat->products[0]->n_properties, 1u);
  EXPECT_STREQ(flat->products[0]->properties[0]->value, "6.0.1.9678");
  ASSERT_EQ(flat->products[1]->n_attributes, 2u);
  EXPECT_EQ(flat->products[1]->attributes[1], 4u);
  ASSERT_NE(flat->device_joined_domain, nullptr);
  EXPECT_EQ(flat->device_joined_domain->on_prem_ad, nullptr);
  EXPECT_STREQ(flat->device_joined_domain->azure_ad->tenant_id, "t-1");
  EXPECT_TRUE(flat->posture_os_info->has_major);
  EXPECT_FALSE(flat->posture_os_info->has_minor);
}

}  // namespace vesk_proto_cross_binding_test
