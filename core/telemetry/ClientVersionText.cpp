#include "ClientVersionText.h"

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "rt_utils.h"

namespace vesk::vesklib {

ClientVersionNumbers parseClientVersionStrict(const std::string& text) {
  ClientVersionNumbers numbers;
  const std::vector<std::string> pieces = rt::split(text, ".");
  numbers.pieces = pieces.size();
  if (pieces.size() != 4) return numbers;
  for (const std::string& piece : pieces) {
    try {
      numbers.values[numbers.converted] = static_cast<uint32_t>(std::stoi(piece));
    } catch (const std::exception& e) {
      numbers.error = e.what();
      break;
    }
    ++numbers.converted;
  }
  return numbers;
}

void parseClientVersionLegacy(const char* text, uint32_t out[4]) {
  char copy[20] = {};
  if (text != nullptr) std::strncpy(copy, text, sizeof(copy) - 1);
  for (int i = 0; i < 4; ++i) out[i] = 0;
  char* rest = nullptr;
  char* piece = strtok_r(copy, ".", &rest);
  for (int i = 0; i < 4 && piece != nullptr; ++i) {
    out[i] = static_cast<uint32_t>(std::strtol(piece, nullptr, 10));
    piece = strtok_r(nullptr, ".", &rest);
  }
}

}  // namespace vesk::vesklib
