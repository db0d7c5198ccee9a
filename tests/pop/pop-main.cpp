// vesk-test-pop: the PoP side of the tunnel for tests, benchmarks and the demo.
//
//   vesk-test-pop --transport dtls|tls --listen ADDR --port N --cert LEAF --key KEY
//                 [--chain PEM] [--tun NAME] [--control FIFO] [--merge on|off]
//                 [--send-thread on|off]
//                 [--socket-buffer BYTES] [--receive-buffer BYTES] [--send-buffer BYTES]
//
// --merge off moves every packet alone: each packet from the client written to the tun as it
// came (no TCP segments merged), each one for the client sent as a datagram or a record's
// write of its own (no batched sends); --socket-buffer sets the session socket's buffers both
// ways, --receive-buffer and --send-buffer one of them (default 8 MB each, 0: the system's).
// --send-thread on (with --merge off) has a thread of its own write the session's datagrams or
// records, each alone as before, beside the thread that reads the tun and seals them.
//
// Every event is one line on standard output, starting with "pop: ". Control lines written
// to the FIFO script commands and faults; see Server::run_control.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pop-server.h"

int main(int argc, char** argv) {
  setvbuf(stdout, nullptr, _IOLBF, 0);
  pop::Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string name = argv[i];
    std::string value = argv[i + 1];
    if (name == "--transport") {
      options.dtls = value == "dtls";
    } else if (name == "--listen") {
      options.listen_address = value;
    } else if (name == "--port") {
      options.port = uint16_t(std::atoi(value.c_str()));
    } else if (name == "--cert") {
      options.cert = value;
    } else if (name == "--key") {
      options.key = value;
    } else if (name == "--chain") {
      options.chain = value;
    } else if (name == "--tun") {
      options.tun = value;
    } else if (name == "--control") {
      options.control = value;
    } else if (name == "--merge") {
      options.merge = value != "off";
    } else if (name == "--send-thread") {
      options.send_thread = value == "on";
    } else if (name == "--socket-buffer") {
      options.receive_buffer = options.send_buffer = std::atoi(value.c_str());
    } else if (name == "--receive-buffer") {
      options.receive_buffer = std::atoi(value.c_str());
    } else if (name == "--send-buffer") {
      options.send_buffer = std::atoi(value.c_str());
    } else {
      std::fprintf(stderr, "unknown option %s\n", name.c_str());
      return 2;
    }
  }
  if (options.cert.empty() || options.key.empty()) {
    std::fprintf(stderr, "--cert and --key are needed\n");
    return 2;
  }
  pop::Server server(options);
  if (!server.init()) return 1;
  return server.run();
}
