// Packing the daemon's replies and the connection configuration into IPC_Command messages in
// caller buffers, and reading a received IPC_Cfg back into a connection record. Also compiled
// into the command-line client, which builds its requests with them. Nothing here allocates
// the output.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

#include "client-cfg.h"
#include "common/ipc.pb-c.h"

// The request id of the request this thread is handling (0: none); every reply built on the
// thread carries it.
uint32_t get_cmd_request_id();
void set_cmd_request_id(uint32_t request_id);

// Packed size, or -1 when the buffer is too small or packing failed. The code is sent as its
// magnitude.
ssize_t serialize_cmd_format(IPCCommandId id, int code, const char* payload,
                             IPCResponseFormat format, uint8_t* buffer, size_t size);
ssize_t serialize_cmd(IPCCommandId id, int code, const char* payload, uint8_t* buffer, size_t size);
// A reply carrying a packed message. With a null buffer and size 0 it answers the packed size;
// -22 for a null payload with a length, -90 for a buffer too small, -71 when packing fails.
ssize_t serialize_cmd_protobuf(IPCCommandId id, int code, const uint8_t* payload, size_t length,
                               uint8_t* buffer, size_t size);
// Packed size, or 0 on failure.
size_t serialize_update_msg(UpdateStatus status, const char* version, const char* pkg_name,
                            uint8_t* buffer, size_t size);
size_t serialize_cfg_format(IPCCommandId id, const client_cfg* cfg, IPCResponseFormat format,
                            uint8_t* buffer, size_t size);
size_t serialize_cfg(IPCCommandId id, const client_cfg* cfg, uint8_t* buffer, size_t size);
// serialize_cfg_format with the request id the client chose: the form of a client's request.
size_t serialize_cfg_request(IPCCommandId id, const client_cfg* cfg, IPCResponseFormat format,
                             uint32_t request_id, uint8_t* buffer, size_t size);
// serialize_cfg_format without the password, the MFA PIN and the certificate password: the
// form of the saved connect arguments.
size_t serialize_cfg_format_without_secrets(IPCCommandId id, const client_cfg* cfg,
                                            IPCResponseFormat format, uint8_t* buffer, size_t size);

// Fills a zeroed record from a received configuration: texts cut to their widths, ports and
// the route metric to 16 bits; the daemon's own regional configuration and, when the request
// says nothing, its stored office-mode preference. No file the request names is touched. 0,
// or -1 for a null message.
int deserialize_cfg(const IPCCfg* msg, client_cfg* cfg);
