// The texts and values the session supplies for the service's Version, Status and Statistics
// answers: the version text, a status record collected from a library context, the
// information and statistics texts built from it, and small queries of the run state.
//
// Texts are appended with the runtime's bounded append: each takes the write position and the
// buffer's end and returns the new position, which stays at the end once a text was cut.
//
// The context passed in must stay alive for the call: callers outside the client thread hold
// the context lock around it (CurrentContext, session-state.h) and pass its context.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>

#include "session-state.h"
#include "vesk-context.h"

struct connection_status {
  int pop_id;
  char pop_name[128];
  bool name_truncated;
  sockaddr_storage server_address;
  sockaddr_storage local_address;
  uint32_t internal_ip;  // network order, as are the DNS servers
  uint32_t dns1;
  uint32_t dns2;
  char tunnel_address[kTunnelAddressSize];  // the driver's tunnel address text
  char tun_device[kTunNameSize];            // empty without a context or its user data
  const char* state_text;
  int64_t session_start;  // seconds since the epoch
  int64_t last_read;      // seconds
  bool tcp;
  uint64_t bio_rx_bytes;
  uint64_t bio_tx_bytes;
  uint64_t rx_packets;
  uint64_t tx_packets;
  rtt_stats rtt;
  int sub_sessions;
  int sessions;
};

char* get_version_text(char* pos, char* end);
// Zeroes the record and fills it from the library's values of the context, with tun_device as
// its device (none when null); the context's user data is not read, so any context will do,
// and the tunnel address text stays empty. A null context leaves the record zero with the
// library's state text for no context.
void get_context_status(void* context, const char* tun_device, connection_status* status);
// The same for a context of the session driver: its user data (client_ctx) names the device,
// and the run's tunnel address text is added.
void get_connection_status(void* context, connection_status* status);
// An IPv4 address (network order) as dotted text; empty when it cannot be written.
const char* status_dotted(uint32_t address, char (&text)[INET_ADDRSTRLEN]);
// An IPv4 or IPv6 address as text; empty for another family.
void status_address_text(const sockaddr_storage& address, char (&text)[INET6_ADDRSTRLEN]);
char* get_info_text(void* context, char* pos, char* end);
char* get_stats_text(void* context, char* pos, char* end);
// The RTT values as "n/min/avg/max/last"; an empty text without a record.
void format_rtt_text(char* buffer, size_t size, const rtt_stats* rtt);

// True while a re-authentication runs or the current context waits for its sign-in.
bool is_authentication_pending();
// False when the session holds no location.
bool get_client_location(float* latitude, float* longitude);

// Whether the context's session runs over TLS/TCP (else DTLS over UDP).
bool session_is_tcp(void* context);
