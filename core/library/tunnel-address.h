// The client's own address on the tunnel's side. A header of its own, free of the library's
// other headers, so that the in-tunnel TCP endpoint (whose stack's error names clash with the
// library's) can see it.
#pragma once

#include <cstdint>

// Host order; served by the in-tunnel endpoints: packets to it never reach the tun device.
constexpr uint32_t TUNNEL_LOCAL_ADDRESS = 0xA9FE0103;  // 169.254.1.3
