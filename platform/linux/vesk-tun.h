// The daemon's layer-3 tun interface: created with the tunnel address, MTU 1370 and up, its
// address changed as the session moves on, and closed again. One interface per process; the
// functions run on the thread that drives the connection and must not run concurrently.
#pragma once

#include <cstdint>

constexpr int kTunMtu = 1370;

// name: a buffer of at least 16 bytes holding the requested name ("" lets the kernel choose);
// on return the kernel's name. address: the tunnel address, network byte order. Returns the
// open (blocking) tun descriptor, or -1 with nothing left open.
int vesk_create_tun_dev(char* name, uint32_t address);
// 0, or -1 when the kernel refuses the address (the previous one then stays).
int vesk_set_tun_ip(uint32_t address);
// The address last set successfully; 0 when there is no interface. Any thread may read it.
uint32_t vesk_get_tun_ip();
// Closes the descriptor (when not negative) and the control socket; a second close is harmless.
void vesk_close_tun_dev(int fd);
