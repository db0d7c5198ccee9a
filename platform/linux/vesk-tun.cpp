#include "vesk-tun.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "net-monitor.h"
#include "platform-log-modules.h"
#include "vesk-unique.h"

namespace {

// The interface request of every ioctl here; it keeps the current interface's name between
// calls, so that an address change applies to that interface.
ifreq g_request;
// The datagram socket that carries the address, MTU and flag ioctls.
vesk::UniqueFd g_control;
// Read by the experience-monitoring link's thread as well.
std::atomic<uint32_t> g_tun_ip{0};

int set_ip(int socket_fd, uint32_t address) {
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = 0;
  in.sin_addr.s_addr = address;
  static_assert(sizeof(in) <= sizeof(g_request.ifr_addr));
  std::memcpy(&g_request.ifr_addr, &in, sizeof(in));
  if (ioctl(socket_fd, SIOCSIFADDR, &g_request) < 0) {
    VLOG_E(&ld_linux, "socket SIOCSIFADDR: %s", std::strerror(errno));
    return -1;
  }
  g_tun_ip.store(address);
  char text[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &address, text, sizeof(text));
  VLOG_D(&ld_linux, "successfuly set tun ip addr %s", text);
  return 0;
}

// Everything after the tun descriptor exists; the caller closes what is open on failure.
bool configure(char* name, uint32_t address) {
  g_control.reset(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!g_control) {
    VLOG_E(&ld_linux, "Cannot open udp socket: %s", std::strerror(errno));
    return false;
  }
  if (set_ip(g_control.get(), address) != 0) return false;
  if (ioctl(g_control.get(), SIOCGIFMTU, &g_request) < 0) {
    VLOG_E(&ld_linux, "error- cant get tun device mtu! %s", std::strerror(errno));
  } else {
    VLOG_D(&ld_linux, "tun device mtu is %d", g_request.ifr_mtu);
  }
  g_request.ifr_mtu = kTunMtu;
  if (ioctl(g_control.get(), SIOCSIFMTU, &g_request) < 0) {
    VLOG_E(&ld_linux, "error- cant set tun device mtu! %s", std::strerror(errno));
    return false;
  }
  VLOG_D(&ld_linux, "tun device mtu is set to %d", kTunMtu);
  if (ioctl(g_control.get(), SIOCGIFFLAGS, &g_request) < 0) {
    VLOG_E(&ld_linux, "SIOCGIFFLAGS: %s", std::strerror(errno));
    return false;
  }
  g_request.ifr_flags |= IFF_UP | IFF_RUNNING;
  if (ioctl(g_control.get(), SIOCSIFFLAGS, &g_request) < 0) {
    VLOG_E(&ld_linux, "SIOCSIFFLAGS: %s", std::strerror(errno));
    return false;
  }
  VLOG_D(&ld_linux, "interface %s is up and running", name);
  VLOG_D(&ld_linux, "tun device \"%s\" successfuly created", name);
  return true;
}

}  // namespace

int vesk_create_tun_dev(char* name, uint32_t address) {
  // Close-on-exec: the tools the daemon starts (systemctl, the posture worker) must not keep
  // the interface alive after the daemon closed it.
  vesk::UniqueFd tun(open("/dev/net/tun", O_RDWR | O_CLOEXEC));
  if (!tun) {
    VLOG_E(&ld_linux, "error opening tun clone device: %s", std::strerror(errno));
    VLOG_E(&ld_linux, "error allocating tun device");
    return -1;
  }
  std::memset(&g_request, 0, sizeof(g_request));
  g_request.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (name[0] != '\0') {
    std::strncpy(g_request.ifr_name, name, IFNAMSIZ - 1);
    g_request.ifr_name[IFNAMSIZ - 1] = '\0';
  }
  if (ioctl(tun.get(), TUNSETIFF, &g_request) < 0) {
    VLOG_E(&ld_linux, "error setting tun if: %s", std::strerror(errno));
    VLOG_E(&ld_linux, "error allocating tun device");
    return -1;
  }
  std::memcpy(name, g_request.ifr_name, IFNAMSIZ - 1);
  name[IFNAMSIZ - 1] = '\0';
  net_monitor_set_tun_name(name);
  if (!configure(name, address)) {
    g_control.reset();
    VLOG_E(&ld_linux, "error allocating tun device");
    return -1;
  }
  return tun.release();
}

int vesk_set_tun_ip(uint32_t address) {
  if (!g_control) {
    VLOG_E(&ld_linux, "socket SIOCSIFADDR: %s", std::strerror(EBADF));
    return -1;
  }
  return set_ip(g_control.get(), address);
}

uint32_t vesk_get_tun_ip() { return g_tun_ip.load(); }

void vesk_close_tun_dev(int fd) {
  if (fd >= 0) close(fd);
  g_control.reset();
  g_tun_ip.store(0);
  net_monitor_set_tun_name(nullptr);
}
