// The device's OS type (the library's numbering: 1 android, 2 ios, 3 linux, 4 windows, 5 macOS,
// 8 chrome) as the shared ClientOsType enumeration, one conversion per protobuf binding:
// numbers 0 to 8 pass unchanged, any other becomes OS_UNKNOWN.
#pragma once

#include <cstdint>

#include "enums.pb-c.h"
#include "enums.pb.h"

Proto__ClientOsType os_type_to_pbc_client_os_type(uint32_t os_type);
proto::ClientOsType os_type_to_pb_client_os_type(uint32_t os_type);

// The ClientOsType name of the converted number ("OS_LINUX"), as the tunnel API's queries send
// it; "UNKNOWN" should the enumeration lack the value.
const char* os_type_to_client_os_type_name(uint32_t os_type);
