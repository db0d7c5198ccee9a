#include "vesk-os-type.h"

#include "register-messages.h"
#include "vesk-errors.h"

namespace {

// Beyond int's range a number is no OS type either.
int as_number(uint32_t os_type) {
  return os_type <= static_cast<uint32_t>(PROTO__CLIENT_OS_TYPE__OS_LAST)
             ? static_cast<int>(os_type)
             : static_cast<int>(PROTO__CLIENT_OS_TYPE__OS_LAST);
}

}  // namespace

Proto__ClientOsType os_type_to_pbc_client_os_type(uint32_t os_type) {
  return static_cast<Proto__ClientOsType>(client_os_type_from_number(as_number(os_type)));
}

proto::ClientOsType os_type_to_pb_client_os_type(uint32_t os_type) {
  return static_cast<proto::ClientOsType>(client_os_type_from_number(as_number(os_type)));
}

const char* os_type_to_client_os_type_name(uint32_t os_type) {
  return proto_enum_value_name(os_type_to_pbc_client_os_type(os_type),
                               &proto__client_os_type__descriptor);
}
