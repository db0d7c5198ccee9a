// The root pages of the local HTTP server for the client's status: "getstatus.json",
// "getstats.json", "getstats.pb" (the PoP's VpnStats with the client's sequence counts set),
// "getstats_timeseries.json", and the user notifications "user_notification.pb" and the hidden
// "user_notification_test" (only for a context created with user notifications). They register
// themselves; they run on the client thread and log on "tdtserv".
#pragma once

// Referred to by the context so that a static link keeps the pages' registration.
void vesk_status_pages_link();
