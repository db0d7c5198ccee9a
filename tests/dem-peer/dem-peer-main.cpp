// vesk-dem-peer: either end of the experience-monitoring bus, for tests and the demo.
//
//   vesk-dem-peer --socket-dir DIR [--client-side] [--words] [--control FIFO]
//
// As the monitoring daemon (the default) it serves "dem-app" in DIR, keeps trying to connect to
// "vesk-sdp-dem-server" and sends `ready` on every new connection; with --client-side it serves
// "vesk-sdp-dem-server" and connects to "dem-app" instead. Each frame it receives is printed as
// "recv N TYPE HEX" (the message type by its name, the body in hexadecimal), or with --words as
// "N. " and the message in plain words. Control lines come from the FIFO (or standard input):
//   ready | reconnect (close the outbound connection, connect again) | raw HEX (one frame body)
//   | telemetry HEX (a telemetry message carrying that packed report) | text MESSAGE (one
//   message in protobuf text form: a Dem2SdpMsg, or a Sdp2DemMsg with --client-side)
//   | pause | resume (stop and go on reading and writing) | quit
#include <arpa/inet.h>
#include <fcntl.h>
#include <google/protobuf/text_format.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include "dem_peer.h"
#include "dembus.pb.h"

namespace {

using vesk::test::DemPeer;

std::string to_hex(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

bool from_hex(const std::string& text, std::string* out) {
  if (text.size() % 2 != 0) return false;
  out->clear();
  for (size_t i = 0; i < text.size(); i += 2) {
    unsigned value = 0;
    if (std::sscanf(text.substr(i, 2).c_str(), "%2x", &value) != 1) return false;
    out->push_back(static_cast<char>(value));
  }
  return true;
}

const char* on_off(bool value) { return value ? "on" : "off"; }

std::string ipv4_text(uint32_t host_order) {
  in_addr address{htonl(host_order)};
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof(text));
  return text;
}

// A client daemon's message as a reader of the demo wants it.
std::string in_words(const dembus::Sdp2DemMsg& m) {
  std::ostringstream out;
  switch (m.type()) {
    case dembus::Sdp2DemMsg::init: {
      const auto& b = m.dem_init();
      char id[32];
      std::snprintf(id, sizeof(id), "0x%016" PRIx64, b.device_id());
      out << "init: device id " << id << ", version " << b.version() << ", device name "
          << (b.has_device_name() ? b.device_name() : "(none)") << ", logs in " << b.log_directory()
          << ", work folder " << (b.has_work_folder() ? b.work_folder() : "(none)")
          << ", service enabled " << (b.service_enabled() ? "yes" : "no");
      break;
    }
    case dembus::Sdp2DemMsg::spmEnabled:
      out << "spmEnabled: synthetic probes " << on_off(m.spm_enabled().enabled());
      break;
    case dembus::Sdp2DemMsg::hwEnabled:
      out << "hwEnabled: hardware metrics " << on_off(m.hw_enabled().enabled());
      break;
    case dembus::Sdp2DemMsg::initHwCounters:
      out << "initHwCounters: hardware counters uploaded every "
          << m.init_hw_counters().datauploadintervals() << " s";
      break;
    case dembus::Sdp2DemMsg::popProbeEnabled:
      out << "popProbeEnabled: PoP probes outside the tunnel "
          << on_off(m.pop_probe_enabled().enabled_out_tunnel()) << ", through it "
          << on_off(m.pop_probe_enabled().enabled_in_tunnel());
      break;
    case dembus::Sdp2DemMsg::tunnelApiIgnorePrivateIp:
      out << "tunnelApiIgnorePrivateIp: the tunnel API "
          << (m.tunnel_api_ignore_private_ip().enabled() ? "ignores" : "takes")
          << " private addresses";
      break;
    case dembus::Sdp2DemMsg::start:
      out << "start: monitoring starts";
      break;
    case dembus::Sdp2DemMsg::stop:
      out << "stop: monitoring stops";
      break;
    case dembus::Sdp2DemMsg::update: {
      const auto& u = m.sdp_update();
      out << "update: tunnel " << dembus::TunnelState_Name(u.tunnel_state()) << ", tunnel address "
          << ipv4_text(u.tunnel_interface_address()) << ", PoP " << ipv4_text(u.pop_address())
          << " (id " << u.pop_id() << ", service " << ipv4_text(u.pop_service_address())
          << "), outside the tunnel " << ipv4_text(u.oot_adapter_address())
          << (u.oot_gw_address() != 0 ? " via gateway " + ipv4_text(u.oot_gw_address())
                                      : std::string(" without a gateway"))
          << ", MAC "
          << (u.has_oot_interface_mac_address() ? u.oot_interface_mac_address() : "(none)")
          << ", configuration every " << u.configure_interval() << " s, traceroute "
          << on_off(u.enablers().traceroute());
      break;
    }
    default:
      out << dembus::Sdp2DemMsg::MsgType_Name(m.type()) << ": " << m.ShortDebugString();
      break;
  }
  return out.str();
}

struct Printer {
  bool words = false;
  bool client_side = false;
  std::mutex mutex;
  int count = 0;

  void frame(const std::string& body) {
    std::lock_guard lock(mutex);
    ++count;
    std::string type = "unparsed";
    std::string words_text;
    if (client_side) {
      dembus::Dem2SdpMsg m;
      if (m.ParseFromString(body)) {
        type = dembus::Dem2SdpMsg::MsgType_Name(m.type());
        words_text = type + ": " + m.ShortDebugString();
      }
    } else {
      dembus::Sdp2DemMsg m;
      if (m.ParseFromString(body)) {
        type = dembus::Sdp2DemMsg::MsgType_Name(m.type());
        words_text = in_words(m);
      }
    }
    if (type.empty()) type = "unknown";
    if (words) {
      std::printf("%d. %s\n", count,
                  words_text.empty() ? "(not a bus message)" : words_text.c_str());
    } else {
      std::printf("recv %d %s %s\n", count, type.c_str(), to_hex(body).c_str());
    }
    std::fflush(stdout);
  }
};

// One line of the descriptor, without its end; false at the end of the input.
bool read_line(int fd, std::string* line) {
  line->clear();
  char c;
  for (;;) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return !line->empty();
    if (c == '\n') return true;
    line->push_back(c);
  }
}

void say(const std::string& text) {
  std::printf("peer: %s\n", text.c_str());
  std::fflush(stdout);
}

// One control line; false to end.
bool run_control(DemPeer& peer, bool client_side, const std::string& line,
                 std::atomic<bool>* reconnect) {
  std::istringstream in(line);
  std::string verb, argument;
  in >> verb;
  std::getline(in >> std::ws, argument);
  std::string bytes;
  bool ok = true;
  if (verb == "quit") return false;
  if (verb == "ready") {
    ok = peer.send_ready();
  } else if (verb == "reconnect") {
    peer.close_outbound();
    *reconnect = true;
  } else if (verb == "raw") {
    ok = from_hex(argument, &bytes) && peer.send(bytes);
  } else if (verb == "telemetry") {
    ok = from_hex(argument, &bytes) && peer.send_telemetry(bytes);
  } else if (verb == "text") {
    if (client_side) {
      dembus::Sdp2DemMsg m;
      ok = google::protobuf::TextFormat::ParseFromString(argument, &m) &&
           peer.send(m.SerializeAsString());
    } else {
      dembus::Dem2SdpMsg m;
      ok = google::protobuf::TextFormat::ParseFromString(argument, &m) &&
           peer.send(m.SerializeAsString());
    }
  } else if (verb == "pause") {
    peer.pause();
  } else if (verb == "resume") {
    peer.resume();
  } else if (!verb.empty()) {
    say("unknown control " + line);
    return true;
  }
  if (!verb.empty()) say(std::string(ok ? "did " : "failed ") + line);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string directory;
  std::string control;
  Printer printer;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--socket-dir" && i + 1 < argc) {
      directory = argv[++i];
    } else if (arg == "--control" && i + 1 < argc) {
      control = argv[++i];
    } else if (arg == "--client-side") {
      printer.client_side = true;
    } else if (arg == "--words") {
      printer.words = true;
    } else {
      std::fprintf(stderr,
                   "usage: %s --socket-dir DIR [--client-side] [--words] [--control FIFO]\n",
                   argv[0]);
      return 2;
    }
  }
  if (directory.empty()) {
    std::fprintf(stderr, "%s: no --socket-dir\n", argv[0]);
    return 2;
  }
  try {
    DemPeer peer(directory, printer.client_side ? DemPeer::Side::Client : DemPeer::Side::Monitor,
                 [&](const std::string& body) { printer.frame(body); });
    say("serving " + peer.own_endpoint());
    std::atomic<bool> running{true};
    std::atomic<bool> reconnect{true};
    // Connects whenever asked to and not connected, a few times a second until it works.
    std::thread connector([&] {
      while (running) {
        if (reconnect && peer.connect()) {
          reconnect = false;
          say("connected");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    // A FIFO opened for reading and writing never reports the end of its input, so the
    // writers may come and go.
    int input = 0;
    if (!control.empty()) {
      input = ::open(control.c_str(), O_RDWR | O_CLOEXEC);
      if (input < 0) throw std::runtime_error("cannot open " + control);
    }
    std::string line;
    while (read_line(input, &line) && run_control(peer, printer.client_side, line, &reconnect)) {
    }
    running = false;
    connector.join();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", argv[0], e.what());
    return 1;
  }
  return 0;
}
