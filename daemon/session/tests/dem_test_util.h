// What the DEM bus tests share.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <string>

#include "test_support.h"

namespace vesk::dem_test {

// Only family and address are set; the port and the rest stay zero. The address is in network byte
// order, as inet_pton writes it.
inline sockaddr_storage ipv4(const char* dotted) {
  sockaddr_storage out{};
  auto* address = reinterpret_cast<sockaddr_in*>(&out);
  address->sin_family = AF_INET;
  inet_pton(AF_INET, dotted, &address->sin_addr);
  return out;
}

inline sockaddr_storage ipv6(const char* text) {
  sockaddr_storage out{};
  auto* address = reinterpret_cast<sockaddr_in6*>(&out);
  address->sin6_family = AF_INET6;
  inet_pton(AF_INET6, text, &address->sin6_addr);
  return out;
}

// How often text stands in the file.
inline size_t count_in_file(const std::string& path, const std::string& text) {
  const std::string all = test::read_file(path);
  size_t n = 0;
  // The search goes on one byte after each hit, so overlapping matches count too: "aa" stands
  // twice in "aaa".
  for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++n;
  return n;
}

}  // namespace vesk::dem_test
