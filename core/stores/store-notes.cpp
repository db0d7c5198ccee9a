#include "store-notes.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_set>

namespace {

// Enough for the files of several callers; past it the memory starts again, and a file that is
// still damaged is told once more.
constexpr size_t kNotedLimit = 256;

std::mutex g_mutex;  // guards g_noted
std::unordered_set<std::string> g_noted;

// The file's name, size and a digest of its bytes: a file written anew is another state. The
// digest keeps no content (a token file's bytes are secret).
std::string state_key(const char* path, const void* data, size_t len) {
  uint64_t hash = 1469598103934665603ULL;
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (size_t i = 0; bytes != nullptr && i < len; ++i) {
    hash = (hash ^ bytes[i]) * 1099511628211ULL;
  }
  return std::string(path) + '\n' + std::to_string(len) + '\n' + std::to_string(hash);
}

}  // namespace

void store_note_damaged(log_desc* ld, const char* what, const char* path, const char* state,
                        const char* kept, const void* data, size_t len) {
  if (path == nullptr) path = "";
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_noted.size() >= kNotedLimit) g_noted.clear();
    if (!g_noted.insert(state_key(path, data, len)).second) return;
  }
  VLOG_W(ld, "%s \"%s\" is %s: %s", what, path, state, kept);
}
