// What the DEM bus tests share: a peer that accepts nothing.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace vesk::dem_test {

// A listening socket that never accepts, its one queue place taken: connects to it wait.
class WedgedServer {
 public:
  explicit WedgedServer(const std::string& path) : path_(path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    filler_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
          ::listen(fd_, 0) == 0 &&
          ::connect(filler_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
  }
  ~WedgedServer() {
    ::close(filler_);
    ::close(fd_);
    ::unlink(path_.c_str());
  }
  WedgedServer(const WedgedServer&) = delete;
  WedgedServer& operator=(const WedgedServer&) = delete;
  bool ok() const { return ok_; }

 private:
  std::string path_;
  int fd_ = -1;
  int filler_ = -1;
  bool ok_ = false;
};

}  // namespace vesk::dem_test
