// The test UI: the UI library the embedding loads in place of the application bundle. It does
// what a test tells it over a control socket (VESK_TEST_UI_SOCKET, one JSON object a line) and
// reports back what reaches it: calls on the runner's channels with their replies, the
// runner's calls on the tray channel, its first frame, button releases on the view, settings
// and the environment as the process sees them. With VESK_TEST_UI_DAEMON_SOCKET it also reads
// the daemon's state over the daemon's UI socket and sets the tray from it, as the real UI
// does.
#include <cjson/cJSON.h>
#include <dlfcn.h>
#include <gio/gio.h>
#include <gio/gunixsocketaddress.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "IpcFraming.h"
#include "common/ipc.pb-c.h"
#include "fl-ui-library.h"

namespace {

// A request names a channel by its last part: "window" becomes "com.veskcorp.vesk_vpn/window".
constexpr char kChannelPrefix[] = "com.veskcorp.vesk_vpn/";

// State shared by the callbacks below, which GLib and GTK run from the main loop, so it has no
// lock. A null control or daemon means not connected, and the functions using them test for that.
struct TestUi {
  FlView* view = nullptr;
  FlBinaryMessenger* messenger = nullptr;
  FlStandardMethodCodec* codec = nullptr;
  GSocketConnection* control = nullptr;
  GDataInputStream* control_in = nullptr;
  bool quit_never_answered = false;
  FlBinaryMessengerResponseHandle* unanswered = nullptr;
  std::string daemon_socket;
  GSocketConnection* daemon = nullptr;
  std::string daemon_buffer;
  std::string last_tray_state;
};
TestUi g_ui;

using JsonPtr = std::unique_ptr<cJSON, decltype(&cJSON_Delete)>;

// Takes ownership of the object and frees it on each path, also when there is no control socket,
// so callers must not touch it afterwards. The newline ends the message, since the test reads by
// line; unformatted printing keeps line breaks out of the JSON itself.
void emit(cJSON* object) {
  JsonPtr owner(object, cJSON_Delete);
  if (g_ui.control == nullptr) return;
  char* text = cJSON_PrintUnformatted(object);
  std::string line = std::string(text) + "\n";
  cJSON_free(text);
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(g_ui.control));
  // A blocking write of the whole line, so lines from different callbacks cannot mix. A failed
  // write is ignored; the end of the connection shows up in read_control_line.
  g_output_stream_write_all(out, line.data(), line.size(), nullptr, nullptr, nullptr);
}

// The caller adds its fields and passes the object on to emit, which frees it.
cJSON* event(const char* name) {
  cJSON* object = cJSON_CreateObject();
  cJSON_AddStringToObject(object, "event", name);
  return object;
}

// ---- values between JSON and the codec ------------------------------------------------------

FlValue* to_value(const cJSON* json) {
  // A missing item and a JSON null both become the codec's null; the caller owns the returned
  // reference.
  if (json == nullptr || cJSON_IsNull(json)) return fl_value_new_null();
  if (cJSON_IsBool(json)) return fl_value_new_bool(cJSON_IsTrue(json));
  if (cJSON_IsNumber(json)) {
    const double d = json->valuedouble;
    // JSON has one number type but the codec tells integers from floats, so a number without a
    // fraction is sent as an integer: 5 and 5.0 both become the integer 5, while 2.5 stays a
    // float. A channel argument that must be a float therefore can't be given a whole value
    // through this path.
    if (d == static_cast<double>(static_cast<int64_t>(d))) {
      return fl_value_new_int(static_cast<int64_t>(d));
    }
    return fl_value_new_float(d);
  }
  if (cJSON_IsString(json)) return fl_value_new_string(json->valuestring);
  if (cJSON_IsArray(json)) {
    FlValue* list = fl_value_new_list();
    for (const cJSON* item = json->child; item != nullptr; item = item->next) {
      // The "take" variants here and for maps adopt the new child's reference, so nothing has to
      // be released in the loop.
      fl_value_append_take(list, to_value(item));
    }
    return list;
  }
  // What is left after the checks above is an object; its names become string keys of the map.
  FlValue* map = fl_value_new_map();
  for (const cJSON* item = json->child; item != nullptr; item = item->next) {
    fl_value_set_string_take(map, item->string, to_value(item));
  }
  return map;
}

// Builds a new tree that copies its strings, so the value may be released as soon as this returns.
// The caller owns the tree.
cJSON* to_json(FlValue* value) {
  switch (fl_value_get_type(value)) {
    case FL_VALUE_TYPE_BOOL:
      return cJSON_CreateBool(fl_value_get_bool(value));
    case FL_VALUE_TYPE_INT:
      // cJSON keeps numbers as doubles, so integers are exact up to 2^53 and may be rounded beyond
      // that.
      return cJSON_CreateNumber(static_cast<double>(fl_value_get_int(value)));
    case FL_VALUE_TYPE_FLOAT:
      return cJSON_CreateNumber(fl_value_get_float(value));
    case FL_VALUE_TYPE_STRING:
      return cJSON_CreateString(fl_value_get_string(value));
    case FL_VALUE_TYPE_LIST: {
      cJSON* list = cJSON_CreateArray();
      for (size_t i = 0; i < fl_value_get_length(value); ++i) {
        cJSON_AddItemToArray(list, to_json(fl_value_get_list_value(value, i)));
      }
      return list;
    }
    case FL_VALUE_TYPE_MAP: {
      cJSON* map = cJSON_CreateObject();
      for (size_t i = 0; i < fl_value_get_length(value); ++i) {
        FlValue* key = fl_value_get_map_key(value, i);
        // JSON names must be strings, so an entry with another kind of key is kept under "?". Two
        // such entries give two members of that name.
        cJSON_AddItemToObject(
            map, fl_value_get_type(key) == FL_VALUE_TYPE_STRING ? fl_value_get_string(key) : "?",
            to_json(fl_value_get_map_value(value, i)));
      }
      return map;
    }
    default:
      // Null ends up here, and so do the kinds without a case above, such as the typed number
      // lists: they are reported as null.
      return cJSON_CreateNull();
  }
}

// ---- calls on the runner's channels ---------------------------------------------------------

struct PendingCall {
  // The id of the request that made the call. It lives on the heap because the reply arrives after
  // call_runner has returned; call_replied deletes it.
  int id;
};

// Turns the runner's reply into the answer line for the id it was sent with. Replies may come in a
// different order from the calls, so the id is what lets the test match them.
void call_replied(GBytes* reply, gpointer user_data) {
  auto* pending = static_cast<PendingCall*>(user_data);
  cJSON* out = cJSON_CreateObject();
  cJSON_AddNumberToObject(out, "id", pending->id);
  // The id has been copied into the answer by now. Deleting here relies on the callback running
  // once for each call.
  delete pending;
  g_autoptr(GError) error = nullptr;
  g_autoptr(FlMethodResponse) response =
      fl_method_codec_decode_response(FL_METHOD_CODEC(g_ui.codec), reply, &error);
  if (response == nullptr) {
    // A reply that the standard codec can't read still gets an answer line, so the test sees a
    // result instead of running into its timeout.
    cJSON_AddStringToObject(out, "kind", "undecodable");
  } else if (fl_method_response_get_kind(response) == FL_METHOD_RESPONSE_SUCCESS) {
    cJSON_AddStringToObject(out, "kind", "success");
    cJSON_AddItemToObject(out, "value", to_json(fl_method_response_get_result(response)));
  } else if (fl_method_response_get_kind(response) == FL_METHOD_RESPONSE_ERROR) {
    cJSON_AddStringToObject(out, "kind", "error");
    cJSON_AddStringToObject(out, "code", fl_method_response_get_error_code(response));
    const char* message = fl_method_response_get_error_message(response);
    // The message of an error is optional, and cJSON would leave the member out for a null string.
    // The empty string keeps "message" present in each error answer.
    cJSON_AddStringToObject(out, "message", message != nullptr ? message : "");
  } else {
    cJSON_AddStringToObject(out, "kind", "not-implemented");
  }
  emit(out);
}

// Encodes the call and sends it without waiting; call_replied emits the answer later. The
// arguments stay the caller's, and a null pointer is encoded as a null argument. An id of -1 marks
// a call the test didn't ask for: its answer is still emitted, but can't be mistaken for one of
// the test's, whose ids start at 1.
void call_runner(const char* channel, const char* method, FlValue* args, int id) {
  const std::string name = std::string(kChannelPrefix) + channel;
  g_autoptr(GBytes) message =
      fl_method_codec_encode_method_call(FL_METHOD_CODEC(g_ui.codec), method, args, nullptr);
  fl_binary_messenger_send_to_runner(g_ui.messenger, name.c_str(), message, call_replied,
                                     new PendingCall{id});
}

// The runner's calls on the tray channel: reported, and answered at once (a "quit" only when
// the test lets it).
void tray_message(FlBinaryMessenger* messenger, const gchar*, GBytes* message,
                  FlBinaryMessengerResponseHandle* handle, gpointer) {
  g_autofree gchar* method = nullptr;
  g_autoptr(FlValue) args = nullptr;
  // Decoding errors are not looked at: the method then stays null, is reported as an empty string
  // and still gets the success reply.
  fl_method_codec_decode_method_call(FL_METHOD_CODEC(g_ui.codec), message, &method, &args, nullptr);
  cJSON* out = event("call");
  cJSON_AddStringToObject(out, "channel", "tray");
  cJSON_AddStringToObject(out, "method", method != nullptr ? method : "");
  // Reported before the reply is decided, so the test sees a "quit" even when it is left
  // unanswered.
  emit(out);
  if (g_strcmp0(method, "quit") == 0 && g_ui.quit_never_answered) {
    // Keeping the handle and returning without a response leaves the runner waiting, which lets a
    // test see what it does when the UI doesn't react. The "quit-reply" request switches this on
    // and off.
    g_ui.unanswered = handle;  // held, never answered
    return;
  }
  g_autoptr(FlValue) null = fl_value_new_null();
  g_autoptr(FlMethodResponse) response = fl_method_response_new_success(null);
  g_autoptr(GBytes) reply =
      fl_method_codec_encode_response(FL_METHOD_CODEC(g_ui.codec), response, nullptr);
  fl_binary_messenger_send_response(messenger, handle, reply, nullptr);
}

// ---- the tray's menu, through the recording indicator ---------------------------------------

bool activate_menu(const char* label) {
  // RTLD_NOLOAD gives a handle only if the runner has already loaded the library, so this lookup
  // can't bring it into the process by itself and distort a test in which the runner has none.
  void* indicator = dlopen("libayatana-appindicator3.so.1", RTLD_LAZY | RTLD_NOLOAD);
  if (indicator == nullptr) return false;
  auto activate =
      reinterpret_cast<gboolean (*)(const char*)>(dlsym(indicator, "test_indicator_activate"));
  return activate != nullptr && activate(label);
}

// ---- the window as GTK sees it --------------------------------------------------------------

cJSON* window_state() {
  // The view is a child widget; the properties the tests ask about belong to the window around it.
  GtkWidget* window = gtk_widget_get_toplevel(GTK_WIDGET(g_ui.view));
  cJSON* out = cJSON_CreateObject();
  cJSON_AddBoolToObject(out, "visible", gtk_widget_get_visible(window));
  cJSON_AddBoolToObject(out, "mapped", gtk_widget_get_mapped(window));
  cJSON_AddBoolToObject(out, "decorated", gtk_window_get_decorated(GTK_WINDOW(window)));
  cJSON_AddBoolToObject(out, "resizable", gtk_window_get_resizable(GTK_WINDOW(window)));
  cJSON_AddStringToObject(out, "title", gtk_window_get_title(GTK_WINDOW(window)));
  int width = 0;
  int height = 0;
  gtk_window_get_size(GTK_WINDOW(window), &width, &height);
  cJSON_AddNumberToObject(out, "width", width);
  cJSON_AddNumberToObject(out, "height", height);
  GApplication* application = g_application_get_default();
  // Counts the windows registered with the application, hidden ones included, which an X query for
  // visible windows can't tell. Without a default application the count is 0.
  cJSON_AddNumberToObject(
      out, "windows",
      application != nullptr
          ? g_list_length(gtk_application_get_windows(GTK_APPLICATION(application)))
          : 0);
  return out;
}

// ---- the control socket ---------------------------------------------------------------------

void handle_request(const cJSON* request) {
  // Carries out one request. A "call" is answered later, by call_replied; the other operations
  // build their answer here and emit it before returning. A request without a string "op" is
  // dropped without an answer.
  const cJSON* op = cJSON_GetObjectItemCaseSensitive(request, "op");
  const int id =
      static_cast<int>(cJSON_GetNumberValue(cJSON_GetObjectItemCaseSensitive(request, "id")));
  const char* name = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(request, "name"));
  if (!cJSON_IsString(op)) return;
  const std::string what = op->valuestring;
  if (what == "call") {
    const cJSON* args = cJSON_GetObjectItemCaseSensitive(request, "args");
    // Leaving "args" out and passing null both reach the runner as a null argument.
    g_autoptr(FlValue) value = args != nullptr ? to_value(args) : nullptr;
    call_runner(cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(request, "channel")),
                cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(request, "method")), value,
                id);
    return;
  }
  // From here on each request gets an answer with its id, so an operation that matches no branch
  // is answered with the id alone.
  cJSON* out = cJSON_CreateObject();
  cJSON_AddNumberToObject(out, "id", id);
  if (what == "getenv") {
    const char* value = g_getenv(name != nullptr ? name : "");
    // An unset variable is reported as null and one set to nothing as an empty string, so the test
    // can tell them apart.
    cJSON_AddItemToObject(out, "value",
                          value != nullptr ? cJSON_CreateString(value) : cJSON_CreateNull());
  } else if (what == "setting") {
    const cJSON* value = cJSON_GetObjectItemCaseSensitive(request, "value");
    GtkSettings* settings = gtk_settings_get_default();
    // The name is a GtkSettings property and the JSON type picks the C type passed on: a boolean
    // as gboolean, otherwise a string. The type must fit the property, because g_object_set takes
    // variable arguments that the compiler can't check.
    if (cJSON_IsBool(value)) {
      g_object_set(settings, name, cJSON_IsTrue(value), nullptr);
    } else {
      g_object_set(settings, name, cJSON_GetStringValue(value), nullptr);
    }
  } else if (what == "menu") {
    cJSON_AddBoolToObject(out, "ok", activate_menu(name));
  } else if (what == "quit-reply") {
    // Names other than "never" bring the replies back for later quits; a handle already held stays
    // unanswered.
    g_ui.quit_never_answered = g_strcmp0(name, "never") == 0;
  } else if (what == "bus-name") {
    GApplication* application = g_application_get_default();
    GDBusConnection* bus =
        application != nullptr ? g_application_get_dbus_connection(application) : nullptr;
    // The unique name the bus gave this process, which a test can use to reach the runner from
    // outside. It is empty when the application has no bus connection.
    cJSON_AddStringToObject(out, "value",
                            bus != nullptr ? g_dbus_connection_get_unique_name(bus) : "");
  } else if (what == "window") {
    cJSON_AddItemToObject(out, "value", window_state());
  }
  emit(out);
}

// Handles one line and then asks for the next, so one read is pending at a time and requests are
// taken in the order they were sent.
void read_control_line(GObject* source, GAsyncResult* result, gpointer) {
  gsize length = 0;
  g_autofree gchar* line =
      g_data_input_stream_read_line_finish(G_DATA_INPUT_STREAM(source), result, &length, nullptr);
  // Null means end of stream or a read error. Returning without a new read ends the chain for
  // good.
  if (line == nullptr) return;  // the test went away
  cJSON* request = cJSON_Parse(line);
  // A line that isn't JSON is skipped without an answer, and reading goes on. Deleting a null
  // request is allowed.
  if (request != nullptr) handle_request(request);
  cJSON_Delete(request);
  g_data_input_stream_read_line_async(g_ui.control_in, G_PRIORITY_DEFAULT, nullptr,
                                      read_control_line, nullptr);
}

void connect_control(const char* path) {
  g_autoptr(GSocketClient) client = g_socket_client_new();
  g_autoptr(GSocketAddress) address = g_unix_socket_address_new(path);
  g_autoptr(GError) error = nullptr;
  // Connects synchronously, so that the "started" event that fl_ui_main emits next already has a
  // socket to go to. On failure control stays null and emit drops what it is given, while the UI
  // itself still runs.
  g_ui.control = g_socket_client_connect(client, G_SOCKET_CONNECTABLE(address), nullptr, &error);
  if (g_ui.control == nullptr) {
    std::fprintf(stderr, "test-ui: no control socket %s: %s\n", path, error->message);
    return;
  }
  // The data stream buffers its input, so a line split over several reads, or several lines in
  // one, still comes out as single lines.
  g_ui.control_in =
      g_data_input_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(g_ui.control)));
  g_data_input_stream_read_line_async(g_ui.control_in, G_PRIORITY_DEFAULT, nullptr,
                                      read_control_line, nullptr);
}

// ---- the daemon's UI socket -----------------------------------------------------------------

// The tray state of a daemon state as the UI shows it.
const char* tray_state_of(const char* daemon_state) {
  // Just this one state counts as connected; states on the way there, unknown ones and null show
  // as disconnected.
  return g_strcmp0(daemon_state, "STATE_AUTHENTICATED") == 0 ? "connected" : "disconnected";
}

// Sends the tray a new state when the icon changes. The status is asked for again and again, so
// without the comparison each answer would cause another setState call and blur what the tests
// count.
void set_tray_from(const char* daemon_state) {
  const char* icon = tray_state_of(daemon_state);
  // Compares the text, not the pointer. The stored state starts out empty, so the first status is
  // always sent, even when it is "disconnected".
  if (g_ui.last_tray_state == icon) return;
  g_ui.last_tray_state = icon;
  std::fprintf(stderr, "test-ui: daemon state %s, tray %s\n", daemon_state, icon);
  cJSON* args = cJSON_CreateObject();
  cJSON_AddStringToObject(args, "icon", icon);
  const bool connected = std::strcmp(icon, "connected") == 0;
  // The two entries exclude each other: "connected" gives showConnect false and showDisconnect
  // true, "disconnected" the reverse.
  cJSON_AddBoolToObject(args, "showConnect", !connected);
  cJSON_AddBoolToObject(args, "showDisconnect", connected);
  g_autoptr(FlValue) value = to_value(args);
  // to_value has copied the strings, so the JSON can go before the call is made.
  cJSON_Delete(args);
  call_runner("tray", "setState", value, -1);
}

// Takes the body of one frame without its header. A body that doesn't unpack, another command or a
// status without payload is ignored, and the connection stays open.
void daemon_message(const std::string& body) {
  IPCCommand* reply =
      ipc__command__unpack(nullptr, body.size(), reinterpret_cast<const uint8_t*>(body.data()));
  if (reply == nullptr) return;
  if (reply->command_id == IPC__COMMAND__ID__Status && reply->command_payload != nullptr) {
    cJSON* status = cJSON_Parse(reply->command_payload);
    // A payload that isn't JSON gives a null status, which the cJSON getters accept; state is then
    // null as well and the tray is left alone.
    const char* state = cJSON_GetStringValue(cJSON_GetObjectItemCaseSensitive(status, "state"));
    if (state != nullptr) set_tray_from(state);
    cJSON_Delete(status);
  }
  // The unpacked message has its own copy of the payload and must be released with the library's
  // function, with the same null allocator it was unpacked with.
  ipc__command__free_unpacked(reply, nullptr);
}

void read_daemon(GObject* source, GAsyncResult* result, gpointer);

void read_daemon_more() {
  // Static because the read finishes after this function has returned. One buffer is enough as
  // long as a single read is pending: read_daemon copies the bytes out before it starts the next.
  static char buffer[4096];
  GInputStream* in = g_io_stream_get_input_stream(G_IO_STREAM(g_ui.daemon));
  g_input_stream_read_async(in, buffer, sizeof(buffer), G_PRIORITY_DEFAULT, nullptr, read_daemon,
                            buffer);
}

void read_daemon(GObject* source, GAsyncResult* result, gpointer data) {
  const gssize n = g_input_stream_read_finish(G_INPUT_STREAM(source), result, nullptr);
  // Zero is the end of the stream and a negative count an error. Clearing the connection is what
  // makes the next ask_daemon connect again, so a restarted daemon is picked up.
  if (n <= 0) {
    std::fprintf(stderr, "test-ui: the daemon's UI socket closed\n");
    g_clear_object(&g_ui.daemon);
    return;
  }
  g_ui.daemon_buffer.append(static_cast<const char*>(data), static_cast<size_t>(n));
  using vesk::platform::impl::ipc_frame_length;
  using vesk::platform::impl::kIpcHeaderSize;
  // A read can end in the middle of a frame or hold several, so bytes are collected and complete
  // frames are taken from the front. With a body length of 10 and only 4 body bytes received, the
  // loop stops and keeps everything; once the other 6 arrive, the frame is handled and removed,
  // and any bytes after it start the next.
  while (g_ui.daemon_buffer.size() >= kIpcHeaderSize) {
    const uint32_t length =
        ipc_frame_length(reinterpret_cast<const uint8_t*>(g_ui.daemon_buffer.data()));
    if (g_ui.daemon_buffer.size() < kIpcHeaderSize + length) break;
    daemon_message(g_ui.daemon_buffer.substr(kIpcHeaderSize, length));
    g_ui.daemon_buffer.erase(0, kIpcHeaderSize + length);
  }
  read_daemon_more();
}

// Asks for the status; the daemon also pushes status frames of its own.
gboolean ask_daemon(gpointer) {
  // Runs once at the start and then from the timer, and connects first whenever there is no
  // connection.
  if (g_ui.daemon == nullptr) {
    g_autoptr(GSocketClient) client = g_socket_client_new();
    g_autoptr(GSocketAddress) address = g_unix_socket_address_new(g_ui.daemon_socket.c_str());
    g_ui.daemon = g_socket_client_connect(client, G_SOCKET_CONNECTABLE(address), nullptr, nullptr);
    // The daemon may not be listening yet. Continuing keeps the timer alive, so the next tick
    // tries again.
    if (g_ui.daemon == nullptr) return G_SOURCE_CONTINUE;
    // Part of a frame left from an earlier connection would shift the frame boundaries of the new
    // one.
    g_ui.daemon_buffer.clear();
    // Starts the reading once per connection; from then on read_daemon renews it.
    read_daemon_more();
  }
  IPCCommand request = IPC__COMMAND__INIT;
  request.command_id = IPC__COMMAND__ID__Status;
  request.has_response_format = 1;
  request.response_format = IPC__RESPONSE__FORMAT__Json;
  // Space for the header and the packed body together, so the frame goes out in one write. The
  // body is packed behind the header first.
  std::string frame(vesk::platform::impl::kIpcHeaderSize + ipc__command__get_packed_size(&request),
                    '\0');
  ipc__command__pack(
      &request, reinterpret_cast<uint8_t*>(frame.data()) + vesk::platform::impl::kIpcHeaderSize);
  // The length counts the body alone, without the header, just as read_daemon takes it when it
  // cuts frames.
  vesk::platform::impl::ipc_frame_put_length(
      static_cast<uint32_t>(frame.size() - vesk::platform::impl::kIpcHeaderSize),
      reinterpret_cast<uint8_t*>(frame.data()));
  GOutputStream* out = g_io_stream_get_output_stream(G_IO_STREAM(g_ui.daemon));
  if (!g_output_stream_write_all(out, frame.data(), frame.size(), nullptr, nullptr, nullptr)) {
    g_clear_object(&g_ui.daemon);
  }
  // Also after a failed write, so that the timer connects anew on its next tick.
  return G_SOURCE_CONTINUE;
}

// ---- the view -------------------------------------------------------------------------------

void first_frame(FlView*, gpointer) { emit(event("first-frame")); }

// Reports releases that reach the UI area. "synthetic" is taken from send_event, which X sets on
// events sent by a client instead of coming from an input device. Returning FALSE lets the event
// go on to other handlers.
gboolean button_released(GtkWidget*, GdkEventButton* button, gpointer) {
  cJSON* out = event("button-release");
  cJSON_AddNumberToObject(out, "button", button->button);
  cJSON_AddNumberToObject(out, "time", button->time);
  cJSON_AddBoolToObject(out, "synthetic", button->send_event != 0);
  emit(out);
  return FALSE;
}

}  // namespace

// The entry point the embedding calls with its view and messenger. It must return for the main
// loop to deliver control requests, replies and signals, so it just sets things up. The codec has
// to exist before the tray handler is registered and before any call is made, since both
// directions use it.
extern "C" G_MODULE_EXPORT void fl_ui_main(FlView* view, FlBinaryMessenger* messenger,
                                           gchar** entrypoint_arguments) {
  g_ui.view = view;
  g_ui.messenger = messenger;
  g_ui.codec = fl_standard_method_codec_new();
  fl_binary_messenger_set_ui_handler_on_channel(messenger, "com.veskcorp.vesk_vpn/tray",
                                                tray_message, nullptr);
  GtkWidget* area = fl_view_get_ui_area(view);
  GtkWidget* label = gtk_label_new(nullptr);
  gtk_label_set_markup(GTK_LABEL(label),
                       "<span foreground='#e8eaed' size='x-large'>Vesk SDP test UI</span>");
  gtk_container_add(GTK_CONTAINER(area), label);
  gtk_widget_show(label);
  g_signal_connect(area, "button-release-event", G_CALLBACK(button_released), nullptr);
  g_signal_connect(view, "first-frame", G_CALLBACK(first_frame), nullptr);

  const char* control = g_getenv("VESK_TEST_UI_SOCKET");
  // Without the variable the UI still shows and answers the tray, but its events go nowhere.
  if (control != nullptr) connect_control(control);
  cJSON* started = event("started");
  cJSON* args = cJSON_AddArrayToObject(started, "args");
  // The argument list ends in a null pointer, and a null list gives an empty array.
  for (gchar** a = entrypoint_arguments; a != nullptr && *a != nullptr; ++a) {
    cJSON_AddItemToArray(args, cJSON_CreateString(*a));
  }
  emit(started);

  const char* daemon = g_getenv("VESK_TEST_UI_DAEMON_SOCKET");
  if (daemon != nullptr) {
    g_ui.daemon_socket = daemon;
    // Asks right away instead of waiting for the first tick; from then on the timer repeats it
    // twice a second and also handles reconnecting.
    ask_daemon(nullptr);
    g_timeout_add(500, ask_daemon, nullptr);
  }
}
