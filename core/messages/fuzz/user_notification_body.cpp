// The body of "user_notification.pb" (UserNotification) through its reader.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "status-messages.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  user_notification_ptr notification;
  if (user_notification_read(data, size, &notification) != 0) {
    if (notification) std::abort();
    return 0;
  }
  // The texts are read as C strings by the notification callback.
  if (notification->title != nullptr) (void)std::strlen(notification->title);
  if (notification->body != nullptr) (void)std::strlen(notification->body);
  return 0;
}
