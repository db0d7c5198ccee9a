// The in-process binary messenger and the method channels on it. Both sides live on the main
// context: every message and every reply is delivered from an idle source, never inside the
// call that sent it, as an engine running the UI on threads of its own would.
#include <map>
#include <string>
#include <utility>

#include "fl-embedding.h"

namespace {

struct Handler {
  FlBinaryMessengerMessageHandler handler = nullptr;
  gpointer user_data = nullptr;
  GDestroyNotify destroy_notify = nullptr;
};

void release(Handler& h) {
  if (h.destroy_notify != nullptr) h.destroy_notify(h.user_data);
  h = Handler{};
}

}  // namespace

struct _FlBinaryMessenger {
  GObject parent_instance;
  std::map<std::string, Handler>* runner;  // the runner's handlers by channel
  std::map<std::string, Handler>* ui;      // the UI's handlers by channel
};

struct _FlBinaryMessengerResponseHandle {
  FlBinaryMessengerReplyCallback callback;
  gpointer user_data;
  gboolean responded;
};

G_DEFINE_TYPE(FlBinaryMessenger, fl_binary_messenger, G_TYPE_OBJECT)

static void fl_binary_messenger_dispose(GObject* object) {
  FlBinaryMessenger* self = FL_BINARY_MESSENGER(object);
  // A handler's data may hold the messenger's users; released once, here.
  for (auto* side : {self->runner, self->ui}) {
    if (side == nullptr) continue;
    auto handlers = std::move(*side);
    side->clear();
    for (auto& [name, h] : handlers) release(h);
  }
  G_OBJECT_CLASS(fl_binary_messenger_parent_class)->dispose(object);
}

static void fl_binary_messenger_finalize(GObject* object) {
  FlBinaryMessenger* self = FL_BINARY_MESSENGER(object);
  delete self->runner;
  delete self->ui;
  G_OBJECT_CLASS(fl_binary_messenger_parent_class)->finalize(object);
}

static void fl_binary_messenger_class_init(FlBinaryMessengerClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = fl_binary_messenger_dispose;
  G_OBJECT_CLASS(klass)->finalize = fl_binary_messenger_finalize;
}

static void fl_binary_messenger_init(FlBinaryMessenger* self) {
  self->runner = new std::map<std::string, Handler>;
  self->ui = new std::map<std::string, Handler>;
}

namespace {

struct Delivery {
  FlBinaryMessenger* messenger;
  bool to_runner;
  std::string channel;
  GBytes* message;
  FlBinaryMessengerResponseHandle* handle;
};

struct Reply {
  FlBinaryMessengerReplyCallback callback;
  gpointer user_data;
  GBytes* reply;
};

gboolean deliver_reply(gpointer data) {
  auto* r = static_cast<Reply*>(data);
  if (r->callback != nullptr) r->callback(r->reply, r->user_data);
  g_bytes_unref(r->reply);
  delete r;
  return G_SOURCE_REMOVE;
}

void post_reply(FlBinaryMessengerResponseHandle* handle, GBytes* reply) {
  auto* r = new Reply{handle->callback, handle->user_data,
                      reply != nullptr ? g_bytes_ref(reply) : g_bytes_new(nullptr, 0)};
  g_idle_add(deliver_reply, r);
}

gboolean deliver_message(gpointer data) {
  auto* d = static_cast<Delivery*>(data);
  auto* side = d->to_runner ? d->messenger->runner : d->messenger->ui;
  auto it = side->find(d->channel);
  if (it == side->end() || it->second.handler == nullptr) {
    // Nobody listens on the channel: the sender gets the empty reply at once.
    d->handle->responded = TRUE;
    post_reply(d->handle, nullptr);
    g_free(d->handle);
  } else {
    // The handle now belongs to whoever answers; an answer after the messenger is gone is
    // still delivered to the sender.
    it->second.handler(d->messenger, d->channel.c_str(), d->message, d->handle,
                       it->second.user_data);
  }
  g_bytes_unref(d->message);
  g_object_unref(d->messenger);
  delete d;
  return G_SOURCE_REMOVE;
}

void send(FlBinaryMessenger* messenger, bool to_runner, const gchar* channel, GBytes* message,
          FlBinaryMessengerReplyCallback callback, gpointer user_data) {
  auto* handle = g_new0(FlBinaryMessengerResponseHandle, 1);
  handle->callback = callback;
  handle->user_data = user_data;
  auto* d = new Delivery{FL_BINARY_MESSENGER(g_object_ref(messenger)), to_runner, channel,
                         g_bytes_ref(message), handle};
  g_idle_add(deliver_message, d);
}

void set_handler(std::map<std::string, Handler>* side, const gchar* channel,
                 FlBinaryMessengerMessageHandler handler, gpointer user_data,
                 GDestroyNotify destroy_notify) {
  Handler old;
  auto it = side->find(channel);
  if (it != side->end()) {
    old = it->second;
    side->erase(it);
  }
  if (handler != nullptr) (*side)[channel] = Handler{handler, user_data, destroy_notify};
  release(old);
}

}  // namespace

void fl_binary_messenger_set_message_handler_on_channel(FlBinaryMessenger* messenger,
                                                        const gchar* channel,
                                                        FlBinaryMessengerMessageHandler handler,
                                                        gpointer user_data,
                                                        GDestroyNotify destroy_notify) {
  g_return_if_fail(FL_IS_BINARY_MESSENGER(messenger) && channel != nullptr);
  set_handler(messenger->runner, channel, handler, user_data, destroy_notify);
}

void fl_binary_messenger_send_on_channel(FlBinaryMessenger* messenger, const gchar* channel,
                                         GBytes* message, FlBinaryMessengerReplyCallback callback,
                                         gpointer user_data) {
  g_return_if_fail(FL_IS_BINARY_MESSENGER(messenger) && channel != nullptr && message != nullptr);
  send(messenger, false, channel, message, callback, user_data);
}

void fl_binary_messenger_set_ui_handler_on_channel(FlBinaryMessenger* messenger,
                                                   const gchar* channel,
                                                   FlBinaryMessengerMessageHandler handler,
                                                   gpointer user_data) {
  g_return_if_fail(FL_IS_BINARY_MESSENGER(messenger) && channel != nullptr);
  set_handler(messenger->ui, channel, handler, user_data, nullptr);
}

void fl_binary_messenger_send_to_runner(FlBinaryMessenger* messenger, const gchar* channel,
                                        GBytes* message, FlBinaryMessengerReplyCallback callback,
                                        gpointer user_data) {
  g_return_if_fail(FL_IS_BINARY_MESSENGER(messenger) && channel != nullptr && message != nullptr);
  send(messenger, true, channel, message, callback, user_data);
}

gboolean fl_binary_messenger_send_response(FlBinaryMessenger*,
                                           FlBinaryMessengerResponseHandle* handle,
                                           GBytes* response, GError** error) {
  g_return_val_if_fail(handle != nullptr, FALSE);
  if (handle->responded) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "The message was answered already");
    return FALSE;
  }
  handle->responded = TRUE;
  post_reply(handle, response);
  g_free(handle);
  return TRUE;
}

// ---- method calls ---------------------------------------------------------------------------

struct _FlMethodCall {
  GObject parent_instance;
  gchar* name;
  FlValue* args;
  FlMethodCodec* codec;
  FlBinaryMessenger* messenger;
  FlBinaryMessengerResponseHandle* handle;  // NULL once answered
};

G_DEFINE_TYPE(FlMethodCall, fl_method_call, G_TYPE_OBJECT)

static void fl_method_call_finalize(GObject* object) {
  FlMethodCall* self = FL_METHOD_CALL(object);
  // A call dropped unanswered still ends its sender's wait, with the empty reply.
  if (self->handle != nullptr) {
    fl_binary_messenger_send_response(self->messenger, self->handle, nullptr, nullptr);
  }
  g_free(self->name);
  g_clear_pointer(&self->args, fl_value_unref);
  g_clear_object(&self->codec);
  g_clear_object(&self->messenger);
  G_OBJECT_CLASS(fl_method_call_parent_class)->finalize(object);
}

static void fl_method_call_class_init(FlMethodCallClass* klass) {
  G_OBJECT_CLASS(klass)->finalize = fl_method_call_finalize;
}

static void fl_method_call_init(FlMethodCall*) {}

const gchar* fl_method_call_get_name(FlMethodCall* call) { return call->name; }
FlValue* fl_method_call_get_args(FlMethodCall* call) { return call->args; }

gboolean fl_method_call_respond(FlMethodCall* call, FlMethodResponse* response, GError** error) {
  g_return_val_if_fail(FL_IS_METHOD_CALL(call) && FL_IS_METHOD_RESPONSE(response), FALSE);
  if (call->handle == nullptr) {
    g_set_error(error, G_IO_ERROR, G_IO_ERROR_FAILED, "The method call was answered already");
    return FALSE;
  }
  g_autoptr(GBytes) bytes = fl_method_codec_encode_response(call->codec, response, error);
  if (bytes == nullptr) return FALSE;
  FlBinaryMessengerResponseHandle* handle = call->handle;
  call->handle = nullptr;
  return fl_binary_messenger_send_response(call->messenger, handle, bytes, error);
}

gboolean fl_method_call_respond_success(FlMethodCall* call, FlValue* result, GError** error) {
  g_autoptr(FlMethodResponse) response = fl_method_response_new_success(result);
  return fl_method_call_respond(call, response, error);
}

gboolean fl_method_call_respond_error(FlMethodCall* call, const gchar* code, const gchar* message,
                                      FlValue* details, GError** error) {
  g_autoptr(FlMethodResponse) response = fl_method_response_new_error(code, message, details);
  return fl_method_call_respond(call, response, error);
}

gboolean fl_method_call_respond_not_implemented(FlMethodCall* call, GError** error) {
  g_autoptr(FlMethodResponse) response = fl_method_response_new_not_implemented();
  return fl_method_call_respond(call, response, error);
}

// ---- method channels ------------------------------------------------------------------------

struct _FlMethodChannel {
  GObject parent_instance;
  gchar* name;
  FlBinaryMessenger* messenger;
  FlMethodCodec* codec;
  FlMethodChannelMethodCallHandler handler;
  gpointer user_data;
  GDestroyNotify destroy_notify;
};

G_DEFINE_TYPE(FlMethodChannel, fl_method_channel, G_TYPE_OBJECT)

static void clear_handler(FlMethodChannel* self) {
  GDestroyNotify notify = self->destroy_notify;
  gpointer data = self->user_data;
  self->handler = nullptr;
  self->user_data = nullptr;
  self->destroy_notify = nullptr;
  if (notify != nullptr) notify(data);
}

static void fl_method_channel_dispose(GObject* object) {
  FlMethodChannel* self = FL_METHOD_CHANNEL(object);
  if (self->messenger != nullptr) {
    fl_binary_messenger_set_message_handler_on_channel(self->messenger, self->name, nullptr,
                                                       nullptr, nullptr);
  }
  clear_handler(self);
  g_clear_object(&self->messenger);
  g_clear_object(&self->codec);
  G_OBJECT_CLASS(fl_method_channel_parent_class)->dispose(object);
}

static void fl_method_channel_finalize(GObject* object) {
  g_free(FL_METHOD_CHANNEL(object)->name);
  G_OBJECT_CLASS(fl_method_channel_parent_class)->finalize(object);
}

static void fl_method_channel_class_init(FlMethodChannelClass* klass) {
  G_OBJECT_CLASS(klass)->dispose = fl_method_channel_dispose;
  G_OBJECT_CLASS(klass)->finalize = fl_method_channel_finalize;
}

static void fl_method_channel_init(FlMethodChannel*) {}

static void channel_message(FlBinaryMessenger* messenger, const gchar*, GBytes* message,
                            FlBinaryMessengerResponseHandle* handle, gpointer user_data) {
  auto* self = FL_METHOD_CHANNEL(user_data);
  g_autofree gchar* name = nullptr;
  g_autoptr(FlValue) args = nullptr;
  g_autoptr(GError) error = nullptr;
  if (!fl_method_codec_decode_method_call(self->codec, message, &name, &args, &error)) {
    g_warning("Failed to decode method call: %s", error->message);
    fl_binary_messenger_send_response(messenger, handle, nullptr, nullptr);
    return;
  }
  auto* call = FL_METHOD_CALL(g_object_new(fl_method_call_get_type(), nullptr));
  call->name = static_cast<gchar*>(g_steal_pointer(&name));
  call->args = static_cast<FlValue*>(g_steal_pointer(&args));
  call->codec = FL_STANDARD_METHOD_CODEC(g_object_ref(self->codec));
  call->messenger = FL_BINARY_MESSENGER(g_object_ref(messenger));
  call->handle = handle;
  if (self->handler != nullptr) {
    self->handler(self, call, self->user_data);
  } else {
    fl_method_call_respond_not_implemented(call, nullptr);
  }
  g_object_unref(call);
}

FlMethodChannel* fl_method_channel_new(FlBinaryMessenger* messenger, const gchar* name,
                                       FlMethodCodec* codec) {
  g_return_val_if_fail(FL_IS_BINARY_MESSENGER(messenger) && name != nullptr, nullptr);
  g_return_val_if_fail(FL_IS_STANDARD_METHOD_CODEC(codec), nullptr);
  auto* self = FL_METHOD_CHANNEL(g_object_new(fl_method_channel_get_type(), nullptr));
  self->name = g_strdup(name);
  self->messenger = FL_BINARY_MESSENGER(g_object_ref(messenger));
  self->codec = FL_STANDARD_METHOD_CODEC(g_object_ref(codec));
  // The messenger holds the channel only weakly: the handler goes when the channel does.
  fl_binary_messenger_set_message_handler_on_channel(messenger, name, channel_message, self,
                                                     nullptr);
  return self;
}

void fl_method_channel_set_method_call_handler(FlMethodChannel* channel,
                                               FlMethodChannelMethodCallHandler handler,
                                               gpointer user_data, GDestroyNotify destroy_notify) {
  g_return_if_fail(FL_IS_METHOD_CHANNEL(channel));
  clear_handler(channel);
  channel->handler = handler;
  channel->user_data = user_data;
  channel->destroy_notify = destroy_notify;
}

static void invoke_reply(GBytes* reply, gpointer user_data) {
  g_autoptr(GTask) task = G_TASK(user_data);
  g_task_return_pointer(task, g_bytes_ref(reply), reinterpret_cast<GDestroyNotify>(g_bytes_unref));
}

void fl_method_channel_invoke_method(FlMethodChannel* channel, const gchar* method, FlValue* args,
                                     GCancellable* cancellable, GAsyncReadyCallback callback,
                                     gpointer user_data) {
  g_return_if_fail(FL_IS_METHOD_CHANNEL(channel) && method != nullptr);
  GTask* task = g_task_new(channel, cancellable, callback, user_data);
  g_autoptr(GError) error = nullptr;
  g_autoptr(GBytes) message =
      fl_method_codec_encode_method_call(channel->codec, method, args, &error);
  if (message == nullptr) {
    g_task_return_error(task, static_cast<GError*>(g_steal_pointer(&error)));
    g_object_unref(task);
    return;
  }
  fl_binary_messenger_send_on_channel(channel->messenger, channel->name, message, invoke_reply,
                                      task);
}

FlMethodResponse* fl_method_channel_invoke_method_finish(FlMethodChannel* channel,
                                                         GAsyncResult* result, GError** error) {
  g_return_val_if_fail(g_task_is_valid(result, channel), nullptr);
  g_autoptr(GBytes) reply = static_cast<GBytes*>(g_task_propagate_pointer(G_TASK(result), error));
  if (reply == nullptr) return nullptr;
  return fl_method_codec_decode_response(channel->codec, reply, error);
}
