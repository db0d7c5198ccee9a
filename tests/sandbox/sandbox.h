// The daemon's stores live at fixed places (/opt/vesk, /var/run, /services*). Tests of them run
// in a forked child whose root is the host's root seen through an overlay on a private tmpfs:
// whatever the code writes there vanishes with the child, and the host's /opt, /var and /etc
// are never touched. /proc, /dev, /sys and /tmp are the host's own (temporary directories and
// the test log stay reachable). Needs root, as CI has.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>

#include "caller-path.h"

namespace vesk::service_test {

// What stands at /services/vesk_client, the marker of the IGEL OS flavour.
enum class IgelMarker { none, directory, regular_file };

// Runs body in the sandbox. Expectations that fail inside it are printed by the child and fail
// the calling test.
void in_sandbox(const std::function<void()>& body, IgelMarker marker = IgelMarker::none);

// Creates a directory with its missing parents (inside the sandbox).
void make_dirs(const std::string& path, unsigned mode = 0755);
// Mode bits, owner and group of a path (links followed); mode -1 when it does not exist.
struct FileInfo {
  int mode = -1;
  unsigned uid = 0;
  unsigned gid = 0;
};
FileInfo file_info(const std::string& path);

// The caller of the requests a test makes, for as long as it lives: a peer of one of the
// daemon's sockets (the command line's or the UI's), known by its uid.
class TestCaller {
 public:
  static TestCaller ui(uid_t uid) { return TestCaller(true, uid, 0); }
  static TestCaller cli(uid_t uid) { return TestCaller(true, uid, 0); }
  TestCaller(const TestCaller&) = delete;
  TestCaller& operator=(const TestCaller&) = delete;
  ~TestCaller() { caller_set_current(nullptr); }

 private:
  TestCaller(bool peer_known, uid_t uid, uint32_t request_id)
      : identity_{peer_known, uid, request_id} {
    caller_set_current(&identity_);
  }
  caller_identity identity_;
};

}  // namespace vesk::service_test
