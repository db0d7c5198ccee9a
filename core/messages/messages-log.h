// The log modules these rules write to. They are the library's modules of the same names:
// the library initialisation registers these very objects (one descriptor per name), and the
// tunnel engine, status server and posture code log through them too.
#pragma once

#include <cstddef>

#include "vesk-log.h"
#include "vesk_cert.h"  // veskcert_log_desc: "veskcert", shared with the certificate primitives

extern log_desc g_log_tuncmd;    // "tuncmd": tunnel commands
extern log_desc g_log_register;  // "register": registration
extern log_desc g_log_posture;   // "posture": posture reports
extern log_desc g_log_tdtserv;   // "tdtserv": the status server's pages

// The four descriptors above and the runtime's "veskcert", for registration; returns how many were
// written (at most max).
size_t messages_log_descs(log_desc** out, size_t max);
