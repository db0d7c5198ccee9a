// vesk-tun-write-bench: what the kernel's receive path costs the process that writes packets to
// a tun device, with packets of the link's MTU (IFF_TUN | IFF_NO_PI, as the client's tunnel
// writes them) and with whole TCP segments of up to 64 KB behind a virtio-net header
// (IFF_VNET_HDR with segmentation offload), side by side. A relay between two tun devices in two
// namespaces carries one TCP flow (iperf3, started by scripts/bench-tun-write): what the sender's
// device gives is written to the receiver's, and the receiver's acknowledgements go back the
// same way. The time inside the writes towards the receiver is taken call by call (a write to a
// tun runs the receive path in the caller and does not sleep, so that time is CPU time), and
// the CPU time of the relaying thread as a whole beside it.
//
//   vesk-tun-write-bench --from NETNS:DEV --to NETNS:DEV --vnet on|off --seconds N
//
// Prints one line:
//   "tun-write vnet=<on|off> bytes=<B> writes=<W> write_s=<s> read_s=<s> thread_cpu_s=<s>".
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

// The virtio-net header in front of each packet with IFF_VNET_HDR (its default size).
constexpr size_t kVnetHeader = 10;

struct Options {
  std::string from_ns, from_dev, to_ns, to_dev;
  bool vnet = false;
  int seconds = 10;
};

bool split(const std::string& where, std::string* ns, std::string* dev) {
  const size_t colon = where.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == where.size()) return false;
  *ns = where.substr(0, colon);
  *dev = where.substr(colon + 1);
  return dev->size() < IFNAMSIZ;
}

// Attaches to the tun device `dev` of namespace `ns`; -1 with a message on failure.
int open_tun(const std::string& ns, const std::string& dev, bool vnet) {
  const std::string path = "/run/netns/" + ns;
  const int ns_fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (ns_fd < 0 || setns(ns_fd, CLONE_NEWNET) != 0) {
    std::fprintf(stderr, "tun-write-bench: namespace %s: %s\n", ns.c_str(), strerror(errno));
    if (ns_fd >= 0) close(ns_fd);
    return -1;
  }
  close(ns_fd);
  const int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    std::fprintf(stderr, "tun-write-bench: /dev/net/tun: %s\n", strerror(errno));
    return -1;
  }
  ifreq ifr{};
  ifr.ifr_flags = short(IFF_TUN | IFF_NO_PI | (vnet ? IFF_VNET_HDR : 0));
  std::memcpy(ifr.ifr_name, dev.c_str(), dev.size());
  // With the header, the device hands out (and takes) TCP segments of up to 64 KB; without it,
  // none (a device keeps its offloads from one attachment to the next).
  const unsigned offload = vnet ? TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6 : 0;
  if (ioctl(fd, TUNSETIFF, &ifr) != 0 || ioctl(fd, TUNSETOFFLOAD, offload) != 0) {
    std::fprintf(stderr, "tun-write-bench: %s: %s\n", dev.c_str(), strerror(errno));
    close(fd);
    return -1;
  }
  return fd;
}

double seconds_of(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

struct Direction {
  int in = -1;
  int out = -1;
  bool measure = false;
  uint64_t bytes = 0;
  uint64_t writes = 0;
  double write_s = 0;
  double read_s = 0;
  double thread_cpu_s = 0;
};

void relay(Direction* d, const std::atomic<bool>* stop) {
  std::vector<uint8_t> buffer(65536 + kVnetHeader);
  pollfd p{d->in, POLLIN, 0};
  while (!stop->load(std::memory_order_relaxed)) {
    if (poll(&p, 1, 100) <= 0) continue;
    for (int i = 0; i < 64; i++) {
      const double r0 = d->measure ? seconds_of(CLOCK_MONOTONIC) : 0;
      const ssize_t n = read(d->in, buffer.data(), buffer.size());
      const double r1 = d->measure ? seconds_of(CLOCK_MONOTONIC) : 0;
      if (n <= 0) break;
      const ssize_t w = write(d->out, buffer.data(), size_t(n));
      if (d->measure) {
        d->read_s += r1 - r0;
        d->write_s += seconds_of(CLOCK_MONOTONIC) - r1;
      }
      if (w > 0) {
        d->bytes += uint64_t(w);
        d->writes++;
      }
    }
  }
  d->thread_cpu_s = seconds_of(CLOCK_THREAD_CPUTIME_ID);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    const std::string value = argv[i + 1];
    bool ok = true;
    if (name == "--from") {
      ok = split(value, &o.from_ns, &o.from_dev);
    } else if (name == "--to") {
      ok = split(value, &o.to_ns, &o.to_dev);
    } else if (name == "--vnet") {
      o.vnet = value == "on";
    } else if (name == "--seconds") {
      o.seconds = std::atoi(value.c_str());
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "tun-write-bench: bad %s %s\n", name.c_str(), value.c_str());
      return 2;
    }
  }
  if (o.from_ns.empty() || o.to_ns.empty() || o.seconds <= 0) {
    std::fprintf(stderr,
                 "usage: vesk-tun-write-bench --from NETNS:DEV --to NETNS:DEV --vnet on|off "
                 "--seconds N\n");
    return 2;
  }
  const int from = open_tun(o.from_ns, o.from_dev, o.vnet);
  const int to = from < 0 ? -1 : open_tun(o.to_ns, o.to_dev, o.vnet);
  if (to < 0) return 1;
  std::printf("tun-write-bench: ready\n");
  std::fflush(stdout);
  std::atomic<bool> stop{false};
  Direction data{from, to, true};
  Direction acks{to, from, false};
  std::thread data_thread(relay, &data, &stop);
  std::thread ack_thread(relay, &acks, &stop);
  std::this_thread::sleep_for(std::chrono::seconds(o.seconds));
  stop.store(true);
  data_thread.join();
  ack_thread.join();
  std::printf("tun-write vnet=%s bytes=%llu writes=%llu write_s=%.3f read_s=%.3f thread_cpu_s=%.3f\n",
              o.vnet ? "on" : "off", static_cast<unsigned long long>(data.bytes),
              static_cast<unsigned long long>(data.writes), data.write_s, data.read_s,
              data.thread_cpu_s);
  close(from);
  close(to);
  return 0;
}
