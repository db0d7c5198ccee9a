// A Wayland compositor for tests: what GTK 3 needs to open and draw a window (wl_compositor,
// wl_shm, xdg_wm_base, a seat without devices and one output), plus gtk_shell1, whose
// set_startup_id and notify_launch requests it prints as "startup-id <id>" and
// "notify-launch <id>". Buffers are released and frame callbacks answered at each commit;
// nothing is shown. Usage: test-compositor <socket name> (in XDG_RUNTIME_DIR); it prints
// "ready" once it listens and ends on SIGTERM.
#include <signal.h>
#include <time.h>
#include <wayland-server.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "gtk-shell-server-protocol.h"
#include "xdg-shell-server-protocol.h"

namespace {

// The time has no fixed epoch, so just differences between two values mean anything. 12 s and
// 345678901 ns give 12345. The cast keeps the low 32 bits, so the value wraps after about 49 days.
uint32_t now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint32_t>(ts.tv_sec * 1000 + ts.tv_nsec / 1000000);
}

// This serves the destroy and release requests of the interfaces below. Destroying a resource also
// runs its destroy callback if it has one, which is how a surface's own data is freed.
void destroy_resource(wl_client*, wl_resource* resource) { wl_resource_destroy(resource); }

// ---- surfaces -------------------------------------------------------------------------------

struct Surface {
  // The buffer attached since the last commit, or null if there is none. It belongs to the client,
  // so it is released with an event and not destroyed here.
  wl_resource* pending_buffer = nullptr;
  // Frame callbacks requested since the last commit, which are answered and emptied by the next
  // one.
  std::vector<wl_resource*> frames;
};

// Registered as the resource's destroy callback, so it runs both when the client destroys the
// surface and when the client disconnects. It is the one place where the Surface is deleted.
void surface_destroyed(wl_resource* resource) {
  delete static_cast<Surface*>(wl_resource_get_user_data(resource));
}

// Nothing happens to the buffer until the commit. The client may attach null to remove the
// content, and a second attach before the commit replaces the first.
void surface_attach(wl_client*, wl_resource* resource, wl_resource* buffer, int32_t, int32_t) {
  static_cast<Surface*>(wl_resource_get_user_data(resource))->pending_buffer = buffer;
}

// The callback object has to be created under the id the client chose, because the client already
// counts on it. It is kept until the commit, which sends its one event.
void surface_frame(wl_client* client, wl_resource* resource, uint32_t id) {
  wl_resource* callback = wl_resource_create(client, &wl_callback_interface, 1, id);
  static_cast<Surface*>(wl_resource_get_user_data(resource))->frames.push_back(callback);
}

void surface_commit(wl_client*, wl_resource* resource) {
  auto* surface = static_cast<Surface*>(wl_resource_get_user_data(resource));
  // The content is not used, so the buffer goes back at once and the client can draw into it
  // again. Clearing the pointer afterwards keeps a later commit without a new attach from
  // releasing the same buffer twice.
  if (surface->pending_buffer != nullptr) wl_buffer_send_release(surface->pending_buffer);
  surface->pending_buffer = nullptr;
  // A "done" event ends a callback's life, so each resource is destroyed right after it is sent.
  // The list must then be cleared, or the next commit would use destroyed resources. Answering at
  // once keeps a client that waits for the callback before its next frame from stalling.
  for (wl_resource* callback : surface->frames) {
    wl_callback_send_done(callback, now_ms());
    wl_resource_destroy(callback);
  }
  surface->frames.clear();
}

// These stubs accept a request and do nothing. They exist for each argument list because
// libwayland calls through the table and a null entry would end the process when a client sends
// that request.
void ignore_region(wl_client*, wl_resource*, wl_resource*) {}
void ignore_rect(wl_client*, wl_resource*, int32_t, int32_t, int32_t, int32_t) {}
void ignore_int(wl_client*, wl_resource*, int32_t) {}
void ignore_offset(wl_client*, wl_resource*, int32_t, int32_t) {}

// The entries are matched to requests by position, in the protocol's order, so two stubs with the
// same signature can be swapped without the compiler noticing. Attach, frame and commit are the
// ones that do work.
const struct wl_surface_interface kSurface = {
    destroy_resource, surface_attach, ignore_rect, surface_frame, ignore_region, ignore_region,
    surface_commit,   ignore_int,     ignore_int,  ignore_rect,   ignore_offset};

const struct wl_region_interface kRegion = {destroy_resource, ignore_rect, ignore_rect};

// The new Surface is handed to the resource as its user data, and the destroy callback given
// beside it frees it. The surface takes the version of the compositor object it was created from.
void compositor_create_surface(wl_client* client, wl_resource* resource, uint32_t id) {
  wl_resource* surface =
      wl_resource_create(client, &wl_surface_interface, wl_resource_get_version(resource), id);
  wl_resource_set_implementation(surface, &kSurface, new Surface, surface_destroyed);
}

void compositor_create_region(wl_client* client, wl_resource*, uint32_t id) {
  wl_resource* region = wl_resource_create(client, &wl_region_interface, 1, id);
  wl_resource_set_implementation(region, &kRegion, nullptr, nullptr);
}

const struct wl_compositor_interface kCompositor = {compositor_create_surface,
                                                    compositor_create_region};

// Called once for each client that binds the global. The version is the one the client asked for,
// which libwayland limits to the version advertised in main.
void bind_compositor(wl_client* client, void*, uint32_t version, uint32_t id) {
  wl_resource* resource =
      wl_resource_create(client, &wl_compositor_interface, static_cast<int>(version), id);
  wl_resource_set_implementation(resource, &kCompositor, nullptr, nullptr);
}

// ---- xdg shell ------------------------------------------------------------------------------

uint32_t g_serial = 1;

void ignore_string(wl_client*, wl_resource*, const char*) {}
void ignore_object(wl_client*, wl_resource*, wl_resource*) {}
void ignore_none(wl_client*, wl_resource*) {}
void ignore_size(wl_client*, wl_resource*, int32_t, int32_t) {}
void ignore_uint(wl_client*, wl_resource*, uint32_t) {}
void toplevel_menu(wl_client*, wl_resource*, wl_resource*, uint32_t, int32_t, int32_t) {}
void toplevel_move(wl_client*, wl_resource*, wl_resource*, uint32_t) {}
void toplevel_resize(wl_client*, wl_resource*, wl_resource*, uint32_t, uint32_t) {}

// This table also goes by position. Title, size limits and state changes are accepted without an
// answering configure event, so the window keeps the free size it was given at creation.
const struct xdg_toplevel_interface kToplevel = {
    destroy_resource, ignore_object,   ignore_string, ignore_string, toplevel_menu,
    toplevel_move,    toplevel_resize, ignore_size,   ignore_size,   ignore_none,
    ignore_none,      ignore_object,   ignore_none,   ignore_none};

void popup_grab(wl_client*, wl_resource*, wl_resource*, uint32_t) {}
void popup_reposition(wl_client*, wl_resource*, wl_resource*, uint32_t) {}
const struct xdg_popup_interface kPopup = {destroy_resource, popup_grab, popup_reposition};

// A client may not attach a buffer until it has received and acknowledged a configure event, so
// without these events GTK would not draw its window. They are sent at once rather than after the
// first commit.
void xdg_surface_get_toplevel(wl_client* client, wl_resource* resource, uint32_t id) {
  wl_resource* toplevel =
      wl_resource_create(client, &xdg_toplevel_interface, wl_resource_get_version(resource), id);
  wl_resource_set_implementation(toplevel, &kToplevel, nullptr, nullptr);
  wl_array states;
  wl_array_init(&states);
  // A size of 0 by 0 lets the client choose its own, and the empty array means no state such as
  // maximized or activated. This event must come before the xdg_surface one, which completes the
  // set and carries the serial to acknowledge.
  xdg_toplevel_send_configure(toplevel, 0, 0, &states);
  wl_array_release(&states);
  xdg_surface_send_configure(resource, g_serial++);
}

// A popup gets the same pair of events in the same order. Its place and size are fixed at 0, 0 and
// 100 by 100, whatever the positioner asked for, since the positioner's requests are not stored.
void xdg_surface_get_popup(wl_client* client, wl_resource* resource, uint32_t id, wl_resource*,
                           wl_resource*) {
  wl_resource* popup =
      wl_resource_create(client, &xdg_popup_interface, wl_resource_get_version(resource), id);
  wl_resource_set_implementation(popup, &kPopup, nullptr, nullptr);
  xdg_popup_send_configure(popup, 0, 0, 100, 100);
  xdg_surface_send_configure(resource, g_serial++);
}

void xdg_surface_geometry(wl_client*, wl_resource*, int32_t, int32_t, int32_t, int32_t) {}

// The last entry receives the acknowledgement of a configure event. It is ignored, so the serials
// are sent out but not compared with what comes back.
const struct xdg_surface_interface kXdgSurface = {destroy_resource, xdg_surface_get_toplevel,
                                                  xdg_surface_get_popup, xdg_surface_geometry,
                                                  ignore_uint};

void positioner_rect(wl_client*, wl_resource*, int32_t, int32_t, int32_t, int32_t) {}
void positioner_configure(wl_client*, wl_resource*, uint32_t) {}
const struct xdg_positioner_interface kPositioner = {
    destroy_resource, ignore_size, positioner_rect, ignore_uint, ignore_uint,
    ignore_uint,      ignore_size, ignore_none,     ignore_size, positioner_configure};

void wm_base_create_positioner(wl_client* client, wl_resource* resource, uint32_t id) {
  wl_resource* positioner =
      wl_resource_create(client, &xdg_positioner_interface, wl_resource_get_version(resource), id);
  wl_resource_set_implementation(positioner, &kPositioner, nullptr, nullptr);
}

// The wl_surface argument is unused: the xdg surface and the surface it gives a role to are not
// linked, and commits work the same with or without a role.
void wm_base_get_xdg_surface(wl_client* client, wl_resource* resource, uint32_t id, wl_resource*) {
  wl_resource* surface =
      wl_resource_create(client, &xdg_surface_interface, wl_resource_get_version(resource), id);
  wl_resource_set_implementation(surface, &kXdgSurface, nullptr, nullptr);
}

// The last entry takes the client's pong, which needs no handling because no ping is sent.
const struct xdg_wm_base_interface kWmBase = {destroy_resource, wm_base_create_positioner,
                                              wm_base_get_xdg_surface, ignore_uint};

void bind_wm_base(wl_client* client, void*, uint32_t version, uint32_t id) {
  wl_resource* resource =
      wl_resource_create(client, &xdg_wm_base_interface, static_cast<int>(version), id);
  wl_resource_set_implementation(resource, &kWmBase, nullptr, nullptr);
}

// ---- seat and output ------------------------------------------------------------------------

void seat_get_device(wl_client*, wl_resource*, uint32_t) {}
// The device requests create no object for the id they get. That fits the capabilities of 0 sent
// on binding: a client has no reason to ask for a pointer, keyboard or touch device. Advertising
// one would require a real handler here.
const struct wl_seat_interface kSeat = {seat_get_device, seat_get_device, seat_get_device,
                                        destroy_resource};

void bind_seat(wl_client* client, void*, uint32_t version, uint32_t id) {
  wl_resource* resource =
      wl_resource_create(client, &wl_seat_interface, static_cast<int>(version), id);
  wl_resource_set_implementation(resource, &kSeat, nullptr, nullptr);
  wl_seat_send_capabilities(resource, 0);
  // An event may not be sent to a client that bound a version older than the event, because its
  // side does not know it. The checks in the output's handler exist for the same reason.
  if (version >= WL_SEAT_NAME_SINCE_VERSION) wl_seat_send_name(resource, "seat0");
}

const struct wl_output_interface kOutput = {destroy_resource};

void bind_output(wl_client* client, void*, uint32_t version, uint32_t id) {
  wl_resource* resource =
      wl_resource_create(client, &wl_output_interface, static_cast<int>(version), id);
  wl_resource_set_implementation(resource, &kOutput, nullptr, nullptr);
  // The first pair of numbers is the position, the second the physical size in millimetres.
  wl_output_send_geometry(resource, 0, 0, 340, 270, WL_OUTPUT_SUBPIXEL_UNKNOWN, "test", "test",
                          WL_OUTPUT_TRANSFORM_NORMAL);
  // The refresh rate is given in millihertz, so 60000 stands for 60 Hz.
  wl_output_send_mode(resource, WL_OUTPUT_MODE_CURRENT | WL_OUTPUT_MODE_PREFERRED, 1280, 1024,
                      60000);
  if (version >= WL_OUTPUT_SCALE_SINCE_VERSION) wl_output_send_scale(resource, 1);
  // "done" must come last, as it tells the client that the geometry, mode and scale before it
  // belong together and can be applied.
  if (version >= WL_OUTPUT_DONE_SINCE_VERSION) wl_output_send_done(resource);
}

// ---- gtk_shell1 -----------------------------------------------------------------------------

void print_line(const char* what, const char* value) {
  std::printf("%s %s\n", what, value != nullptr ? value : "(null)");
  // Output to a pipe is buffered in blocks, so without the flush a test reading it would not see
  // the line while the compositor is running.
  std::fflush(stdout);
}

void gtk_surface_dbus(wl_client*, wl_resource*, const char*, const char*, const char*, const char*,
                      const char*, const char*) {}
void gtk_surface_gesture(wl_client*, wl_resource*, uint32_t, wl_resource*, uint32_t) {}
const struct gtk_surface1_interface kGtkSurface = {
    gtk_surface_dbus, ignore_none,      ignore_none,        ignore_uint,
    ignore_string,    destroy_resource, gtk_surface_gesture};

void shell_get_gtk_surface(wl_client* client, wl_resource* resource, uint32_t id, wl_resource*) {
  wl_resource* surface =
      wl_resource_create(client, &gtk_surface1_interface, wl_resource_get_version(resource), id);
  wl_resource_set_implementation(surface, &kGtkSurface, nullptr, nullptr);
}

void shell_set_startup_id(wl_client*, wl_resource*, const char* id) {
  print_line("startup-id", id);
}
void shell_notify_launch(wl_client*, wl_resource*, const char* id) {
  print_line("notify-launch", id);
}

// The first, second and fourth entries do work: they create the GTK surface and print the two
// kinds of id. The order is again that of the protocol.
const struct gtk_shell1_interface kGtkShell = {shell_get_gtk_surface, shell_set_startup_id,
                                               ignore_object, shell_notify_launch};

void bind_gtk_shell(wl_client* client, void*, uint32_t version, uint32_t id) {
  wl_resource* resource =
      wl_resource_create(client, &gtk_shell1_interface, static_cast<int>(version), id);
  wl_resource_set_implementation(resource, &kGtkShell, nullptr, nullptr);
  gtk_shell1_send_capabilities(resource, 0);
}

// The event loop calls this as an ordinary function, not inside a signal handler, so calling into
// libwayland is allowed. It makes wl_display_run return, and main then cleans up.
int terminate(int, void* display) {
  wl_display_terminate(static_cast<wl_display*>(display));
  return 0;
}

}  // namespace

// The exit status is 2 for wrong usage, 1 if the socket cannot be set up and 0 after SIGTERM.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s <socket name>\n", argv[0]);
    return 2;
  }
  wl_display* display = wl_display_create();
  if (wl_display_add_socket(display, argv[1]) != 0) {
    std::perror("wl_display_add_socket");
    return 1;
  }
  wl_display_init_shm(display);
  // The numbers are the highest versions offered to clients. Raising one lets clients send newer
  // requests, so the matching table must have a handler for each of them first.
  wl_global_create(display, &wl_compositor_interface, 4, nullptr, bind_compositor);
  wl_global_create(display, &xdg_wm_base_interface, 2, nullptr, bind_wm_base);
  wl_global_create(display, &wl_seat_interface, 5, nullptr, bind_seat);
  wl_global_create(display, &wl_output_interface, 2, nullptr, bind_output);
  wl_global_create(display, &gtk_shell1_interface, 5, nullptr, bind_gtk_shell);
  wl_event_loop* loop = wl_display_get_event_loop(display);
  // The signal is hooked up before "ready" is printed, so a test that sends SIGTERM as soon as it
  // reads that line still gets the orderly end.
  wl_event_source* term = wl_event_loop_add_signal(loop, SIGTERM, terminate, display);
  std::printf("ready\n");
  std::fflush(stdout);
  wl_display_run(display);
  wl_event_source_remove(term);
  // Clients go before the display, which destroys their resources and so frees the remaining
  // Surface objects through their destroy callback.
  wl_display_destroy_clients(display);
  wl_display_destroy(display);
  return 0;
}
