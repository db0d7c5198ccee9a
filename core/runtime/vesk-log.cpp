/*
 * Keeps the registry of log descriptors, the two output thresholds and the pair of writers that
 * the inline vesk_log relies on. A call is checked against its descriptor's level and then against
 * each output's threshold; what passes comes back here and goes on to the current writer. Levels
 * change through atomic stores, so logging threads need no lock for them. The list and the writers
 * are plain data, and a change to them must not overlap other use.
 */
#include "vesk-log.h"

#include <cstddef>
#include <cstring>

#include "platform/linux/vesk-linux-logging.h"

// Everything reaches the console until a program says otherwise; the file gets debug and up.
int32_t g_console_log_level = LOG_LEVEL_VERBOSE;
int32_t g_file_log_level = LOG_LEVEL_DEBUG;

namespace {

list_head g_registry = {&g_registry, &g_registry};

log_writers g_writers = {linux_log, linux_log_to_file};

log_desc* find_registered(const char* name) {
  for (list_head* it = g_registry.next; it != &g_registry; it = it->next) {
    log_desc* ld = log_desc_from_list(it);
    // The comparison stops at 16 bytes, so a stored name that fills its field without a terminator
    // is still read within bounds.
    if (std::strncmp(ld->name, name, sizeof(ld->name)) == 0) return ld;
  }
  return nullptr;
}

// LOG_LEVEL_NUM itself is accepted, since a threshold of 5 lets nothing through; a negative level
// such as -3 becomes 0.
int32_t clamp_level(int32_t level) {
  VESK_ASSERT(level <= LOG_LEVEL_NUM);
  return level < 0 ? 0 : level;
}

}  // namespace

log_desc* log_desc_from_list(list_head* entry) {
  return reinterpret_cast<log_desc*>(reinterpret_cast<char*>(entry) - offsetof(log_desc, list));
}

// Links the descriptor in right behind the head, so the newest comes first. The list points into
// ld, which must therefore stay alive until it is unregistered. If the name is already listed, ld
// is left unlinked.
void register_log_desc(log_desc* ld) {
  if (find_registered(ld->name) != nullptr) return;
  ld->list.next = g_registry.next;
  ld->list.prev = &g_registry;
  g_registry.next->prev = &ld->list;
  g_registry.next = &ld->list;
}

void unregister_log_desc(log_desc* ld) {
  log_desc* listed = find_registered(ld->name);
  // Only the listed object itself is unlinked: a second object that merely shares the name
  // was never linked, and unlinking it would corrupt the list or drop the real registration.
  if (listed != ld) return;
  list_head* entry = &ld->list;
  VESK_ASSERT(entry->next);
  VESK_ASSERT(entry->prev);
  VESK_ASSERT(entry->next->prev == entry);
  VESK_ASSERT(entry->prev->next == entry);
  entry->prev->next = entry->next;
  entry->next->prev = entry->prev;
  entry->next = nullptr;
  entry->prev = nullptr;
}

list_head* get_log_desc_list() { return &g_registry; }

int set_ld_level(const char* name, int32_t level) {
  level = clamp_level(level);
  log_desc* ld = find_registered(name);
  if (ld == nullptr) return -1;
  log_level_store(&ld->level, level);
  return 0;
}

void set_all_ld_level(int32_t level) {
  level = clamp_level(level);
  for (list_head* it = g_registry.next; it != &g_registry; it = it->next) {
    log_level_store(&log_desc_from_list(it)->level, level);
  }
}

void set_global_log_level(int32_t level) {
  log_level_store(&g_console_log_level, clamp_level(level));
}

void set_file_log_level(int32_t level) { log_level_store(&g_file_log_level, clamp_level(level)); }

void set_log_writers(const log_writers& writers) {
  VESK_ASSERT(writers.console != nullptr && writers.file != nullptr);
  g_writers = writers;
}

void platform_log_to_file(const log_desc* ld, int level, const char* func, int line,
                          const char* fmt, va_list ap) {
  g_writers.file(ld, level, func, line, fmt, ap);
}

void platform_log(const log_desc* ld, int level, const char* func, int line, const char* fmt,
                  va_list ap) {
  g_writers.console(ld, level <= LOG_LEVEL_ERROR ? level : -1, func, line, fmt, ap);
}

// A 20-byte buffer gives two lines, at offsets 0000 and 0010. The second holds four bytes, and
// %-48s pads its 12 hex characters so that the printable column stays aligned.
void _print_buffer(const log_desc* ld, int level, const char* title, const uint8_t* data,
                   size_t len) {
  if (title != nullptr) vesk_log(ld, level, "_print_buffer", __LINE__, "%s", title);
  static const char kHex[] = "0123456789ABCDEF";
  for (size_t off = 0; off < len; off += 16) {
    size_t run = len - off < 16 ? len - off : 16;
    char hex[16 * 3 + 1];
    char printable[16 + 1];
    for (size_t i = 0; i < run; i++) {
      uint8_t b = data[off + i];
      hex[i * 3] = kHex[b >> 4];
      hex[i * 3 + 1] = kHex[b & 0xF];
      hex[i * 3 + 2] = ' ';
      printable[i] = (b >= 0x20 && b <= 0x7E) ? static_cast<char>(b) : '.';
    }
    hex[run * 3] = '\0';
    printable[run] = '\0';
    vesk_log(ld, level, "_print_buffer", __LINE__, "%04X  %-48s   %s", static_cast<unsigned>(off),
             hex, printable);
  }
}
