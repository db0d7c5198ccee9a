// The UI embedding the runner hosts its UI in: a project naming the UI bundle, a view (a GTK
// widget) that runs the UI, the binary messenger between the two, method channels with the
// standard method codec, values, and the plug-in registry. This tree carries a small
// implementation of its own (README.md says what a real embedding must provide); the runner
// uses nothing else of it.
#pragma once

#include <gio/gio.h>
#include <glib-object.h>
#include <gtk/gtk.h>

G_BEGIN_DECLS

// ---- values ---------------------------------------------------------------------------------

typedef enum {
  FL_VALUE_TYPE_NULL,
  FL_VALUE_TYPE_BOOL,
  FL_VALUE_TYPE_INT,
  FL_VALUE_TYPE_FLOAT,
  FL_VALUE_TYPE_STRING,
  FL_VALUE_TYPE_UINT8_LIST,
  FL_VALUE_TYPE_INT32_LIST,
  FL_VALUE_TYPE_INT64_LIST,
  FL_VALUE_TYPE_FLOAT_LIST,
  FL_VALUE_TYPE_LIST,
  FL_VALUE_TYPE_MAP,
  FL_VALUE_TYPE_FLOAT32_LIST,
} FlValueType;

typedef struct _FlValue FlValue;

FlValue* fl_value_new_null(void);
FlValue* fl_value_new_bool(gboolean value);
FlValue* fl_value_new_int(int64_t value);
FlValue* fl_value_new_float(double value);
FlValue* fl_value_new_string(const gchar* value);
FlValue* fl_value_new_string_sized(const gchar* value, size_t length);
FlValue* fl_value_new_uint8_list(const uint8_t* data, size_t length);
FlValue* fl_value_new_int32_list(const int32_t* data, size_t length);
FlValue* fl_value_new_int64_list(const int64_t* data, size_t length);
FlValue* fl_value_new_float_list(const double* data, size_t length);
FlValue* fl_value_new_float32_list(const float* data, size_t length);
FlValue* fl_value_new_list(void);
FlValue* fl_value_new_map(void);
FlValue* fl_value_ref(FlValue* value);
void fl_value_unref(FlValue* value);

FlValueType fl_value_get_type(const FlValue* value);
gboolean fl_value_get_bool(const FlValue* value);
int64_t fl_value_get_int(const FlValue* value);
double fl_value_get_float(const FlValue* value);
const gchar* fl_value_get_string(const FlValue* value);
// Elements of a typed list (uint8, int32, int64, float or float32 list).
const uint8_t* fl_value_get_uint8_list(const FlValue* value);
const int32_t* fl_value_get_int32_list(const FlValue* value);
const int64_t* fl_value_get_int64_list(const FlValue* value);
const double* fl_value_get_float_list(const FlValue* value);
const float* fl_value_get_float32_list(const FlValue* value);
// Elements of a list, entries of a map, bytes of a string or typed-list elements.
size_t fl_value_get_length(const FlValue* value);
// Appends to a list; takes the reference.
void fl_value_append_take(FlValue* list, FlValue* child);
FlValue* fl_value_get_list_value(const FlValue* list, size_t index);
// Sets a map entry (replacing one of an equal key); takes both references.
void fl_value_set_take(FlValue* map, FlValue* key, FlValue* value);
void fl_value_set_string_take(FlValue* map, const gchar* key, FlValue* value);
FlValue* fl_value_get_map_key(const FlValue* map, size_t index);
FlValue* fl_value_get_map_value(const FlValue* map, size_t index);
// The value of the string key in a map, or NULL.
FlValue* fl_value_lookup_string(const FlValue* map, const gchar* key);
gboolean fl_value_equal(const FlValue* a, const FlValue* b);

G_DEFINE_AUTOPTR_CLEANUP_FUNC(FlValue, fl_value_unref)

// ---- method codec ---------------------------------------------------------------------------

#define FL_MESSAGE_CODEC_ERROR fl_message_codec_error_quark()
GQuark fl_message_codec_error_quark(void);
typedef enum {
  FL_MESSAGE_CODEC_ERROR_OUT_OF_DATA,
  FL_MESSAGE_CODEC_ERROR_ADDITIONAL_DATA,
  FL_MESSAGE_CODEC_ERROR_UNSUPPORTED_TYPE,
  FL_MESSAGE_CODEC_ERROR_FAILED,
} FlMessageCodecError;

G_DECLARE_FINAL_TYPE(FlMethodResponse, fl_method_response, FL, METHOD_RESPONSE, GObject)

typedef enum {
  FL_METHOD_RESPONSE_SUCCESS,
  FL_METHOD_RESPONSE_ERROR,
  FL_METHOD_RESPONSE_NOT_IMPLEMENTED,
} FlMethodResponseKind;

FlMethodResponse* fl_method_response_new_success(FlValue* result);
FlMethodResponse* fl_method_response_new_error(const gchar* code, const gchar* message,
                                               FlValue* details);
FlMethodResponse* fl_method_response_new_not_implemented(void);
FlMethodResponseKind fl_method_response_get_kind(FlMethodResponse* response);
// The result of a success (never NULL: a null value at least).
FlValue* fl_method_response_get_result(FlMethodResponse* response);
const gchar* fl_method_response_get_error_code(FlMethodResponse* response);
// The message of an error, or NULL.
const gchar* fl_method_response_get_error_message(FlMethodResponse* response);
FlValue* fl_method_response_get_error_details(FlMethodResponse* response);

// The standard method codec: values in the standard message encoding; a call is its method
// name and its arguments, a response an envelope (0 and the result, or 1, code, message and
// details) or, for a method not implemented, no bytes at all.
G_DECLARE_FINAL_TYPE(FlStandardMethodCodec, fl_standard_method_codec, FL, STANDARD_METHOD_CODEC,
                     GObject)
typedef FlStandardMethodCodec FlMethodCodec;
#define FL_METHOD_CODEC(codec) (FL_STANDARD_METHOD_CODEC(codec))

FlStandardMethodCodec* fl_standard_method_codec_new(void);
GBytes* fl_standard_message_encode(FlValue* value, GError** error);
FlValue* fl_standard_message_decode(GBytes* message, GError** error);
GBytes* fl_method_codec_encode_method_call(FlMethodCodec* codec, const gchar* name, FlValue* args,
                                           GError** error);
gboolean fl_method_codec_decode_method_call(FlMethodCodec* codec, GBytes* message, gchar** name,
                                            FlValue** args, GError** error);
GBytes* fl_method_codec_encode_response(FlMethodCodec* codec, FlMethodResponse* response,
                                        GError** error);
FlMethodResponse* fl_method_codec_decode_response(FlMethodCodec* codec, GBytes* message,
                                                  GError** error);

// ---- binary messenger -----------------------------------------------------------------------

// Carries messages between the runner's side and the UI's, always through the main context:
// a message is never handled in the call that sends it.
G_DECLARE_FINAL_TYPE(FlBinaryMessenger, fl_binary_messenger, FL, BINARY_MESSENGER, GObject)

typedef struct _FlBinaryMessengerResponseHandle FlBinaryMessengerResponseHandle;
typedef void (*FlBinaryMessengerMessageHandler)(FlBinaryMessenger* messenger, const gchar* channel,
                                                GBytes* message,
                                                FlBinaryMessengerResponseHandle* response_handle,
                                                gpointer user_data);
// A reply to a message; empty when the other side has no handler or did not implement it.
typedef void (*FlBinaryMessengerReplyCallback)(GBytes* reply, gpointer user_data);

// The runner's side: one handler per channel (NULL removes it).
void fl_binary_messenger_set_message_handler_on_channel(FlBinaryMessenger* messenger,
                                                        const gchar* channel,
                                                        FlBinaryMessengerMessageHandler handler,
                                                        gpointer user_data,
                                                        GDestroyNotify destroy_notify);
// Sends to the UI's handler of the channel.
void fl_binary_messenger_send_on_channel(FlBinaryMessenger* messenger, const gchar* channel,
                                         GBytes* message, FlBinaryMessengerReplyCallback callback,
                                         gpointer user_data);
// The UI's side: its handlers, and what it sends to the runner's.
void fl_binary_messenger_set_ui_handler_on_channel(FlBinaryMessenger* messenger,
                                                   const gchar* channel,
                                                   FlBinaryMessengerMessageHandler handler,
                                                   gpointer user_data);
void fl_binary_messenger_send_to_runner(FlBinaryMessenger* messenger, const gchar* channel,
                                        GBytes* message, FlBinaryMessengerReplyCallback callback,
                                        gpointer user_data);
// Answers a message once; FALSE with an error when it was answered already.
gboolean fl_binary_messenger_send_response(FlBinaryMessenger* messenger,
                                           FlBinaryMessengerResponseHandle* response_handle,
                                           GBytes* response, GError** error);

// ---- method channels ------------------------------------------------------------------------

G_DECLARE_FINAL_TYPE(FlMethodCall, fl_method_call, FL, METHOD_CALL, GObject)
G_DECLARE_FINAL_TYPE(FlMethodChannel, fl_method_channel, FL, METHOD_CHANNEL, GObject)

typedef void (*FlMethodChannelMethodCallHandler)(FlMethodChannel* channel,
                                                 FlMethodCall* method_call, gpointer user_data);

FlMethodChannel* fl_method_channel_new(FlBinaryMessenger* messenger, const gchar* name,
                                       FlMethodCodec* codec);
// Installs the handler of calls from the UI; NULL detaches it (calls then get the
// not-implemented reply).
void fl_method_channel_set_method_call_handler(FlMethodChannel* channel,
                                               FlMethodChannelMethodCallHandler handler,
                                               gpointer user_data, GDestroyNotify destroy_notify);
// Calls a method of the UI; the callback runs on the main context with the answer.
void fl_method_channel_invoke_method(FlMethodChannel* channel, const gchar* method, FlValue* args,
                                     GCancellable* cancellable, GAsyncReadyCallback callback,
                                     gpointer user_data);
FlMethodResponse* fl_method_channel_invoke_method_finish(FlMethodChannel* channel,
                                                         GAsyncResult* result, GError** error);

const gchar* fl_method_call_get_name(FlMethodCall* method_call);
FlValue* fl_method_call_get_args(FlMethodCall* method_call);
gboolean fl_method_call_respond(FlMethodCall* method_call, FlMethodResponse* response,
                                GError** error);
gboolean fl_method_call_respond_success(FlMethodCall* method_call, FlValue* result, GError** error);
gboolean fl_method_call_respond_error(FlMethodCall* method_call, const gchar* code,
                                      const gchar* message, FlValue* details, GError** error);
gboolean fl_method_call_respond_not_implemented(FlMethodCall* method_call, GError** error);

// ---- project, engine, view ------------------------------------------------------------------

G_DECLARE_FINAL_TYPE(FlDartProject, fl_dart_project, FL, DART_PROJECT, GObject)
G_DECLARE_FINAL_TYPE(FlEngine, fl_engine, FL, ENGINE, GObject)
G_DECLARE_FINAL_TYPE(FlView, fl_view, FL, VIEW, GtkBox)

// The UI bundle beside the executable: its assets in "data/flutter_assets", its code in
// "lib/libapp.so".
FlDartProject* fl_dart_project_new(void);
void fl_dart_project_set_dart_entrypoint_arguments(FlDartProject* project, char** argv);
gchar** fl_dart_project_get_dart_entrypoint_arguments(FlDartProject* project);
const gchar* fl_dart_project_get_assets_path(FlDartProject* project);
const gchar* fl_dart_project_get_aot_library_path(FlDartProject* project);

// A box holding one event box, which receives the pointer; the UI starts when the view is
// realized, and the signal "first-frame" is emitted once, after the UI's first frame.
FlView* fl_view_new(FlDartProject* project);
FlEngine* fl_view_get_engine(FlView* view);
void fl_view_set_background_color(FlView* view, const GdkRGBA* color);
FlBinaryMessenger* fl_engine_get_binary_messenger(FlEngine* engine);

// ---- plug-ins -------------------------------------------------------------------------------

G_DECLARE_FINAL_TYPE(FlPluginRegistrar, fl_plugin_registrar, FL, PLUGIN_REGISTRAR, GObject)
typedef FlView FlPluginRegistry;
#define FL_PLUGIN_REGISTRY(view) (FL_VIEW(view))

FlPluginRegistrar* fl_plugin_registry_get_registrar_for_plugin(FlPluginRegistry* registry,
                                                               const gchar* name);
FlBinaryMessenger* fl_plugin_registrar_get_messenger(FlPluginRegistrar* registrar);
FlView* fl_plugin_registrar_get_view(FlPluginRegistrar* registrar);

G_END_DECLS
