// The browser channel: the UI opens web pages through the browser broker (one SOCK_SEQPACKET
// request, one status byte back within 5 seconds, on a worker thread) or, without a broker and
// where allowed, through /usr/bin/xdg-open. Only plain HTTP and HTTPS URLs pass.
#pragma once

#include <stddef.h>

#include "application.h"
#include "fl-embedding.h"

G_BEGIN_DECLS

// The URL check: 1 to 65536 bytes, "https://" or "http://", no control byte, space,
// backslash or DEL, and a non-empty authority whose host is plain or bracketed.
gboolean vesk_browser_url_is_valid(const char* url);

// Broker status bytes; every other value and every transport failure counts as broken.
typedef enum {
  VESK_BROKER_OPENED = 0,
  VESK_BROKER_REFUSED = 1,
  VESK_BROKER_LAUNCH_FAILED = 2,
  VESK_BROKER_BROKEN = 3,
} VeskBrokerStatus;

// One exchange on a broker socket: sends the URL as one message and waits up to timeout_ms
// for the one-byte answer. Blocks; closes nothing.
VeskBrokerStatus vesk_browser_broker_exchange(int fd, const char* url, size_t length,
                                              int timeout_ms);

// The channel "com.veskcorp.vesk_vpn/browser" with its "openUrl" handler.
FlMethodChannel* vesk_browser_channel_new(FlBinaryMessenger* messenger, FlMethodCodec* codec,
                                          VeskVpnApplication* application);

G_END_DECLS
