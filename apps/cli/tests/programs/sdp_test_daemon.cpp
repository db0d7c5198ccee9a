// A stand-in for the daemon's end of the command line's socket, for the vesk-sdp tests. It
// listens on "vesk-sdp-cli.sock" in a directory, records every request of every connection as
// one line (with the peer's uid), and answers on the connection of the last request as its
// script says.
//
//   sdp_test_daemon <dir> <script> <record file>
//
// Script lines, run in order (the rest of the input keeps being recorded):
//   expect <id>                         wait for the next request
//   reply <id> [code=<n>] [rid=none|other] [payload=<text to the end of the line>]
//                                       a reply with the last request's id (rid: without one,
//                                       or with an id no request had)
//   update <status> <version> <package> an update_msg reply
//   garbage                             a frame whose body is not a command
//   unframed                            bytes whose header announces far more than a frame holds
//   refuse                              accept the next connection and close it unread
//   busy                                the daemon's refusal of a caller past its share: once
//                                       the next connection's request has come, the busy answer
//                                       (a Status, code 16, without a request id), then the
//                                       connection closed unread (recorded as "refused busy")
//   busy-at-once                        the same before the caller has sent anything
//   close                               close the connection of the last request (recorded as
//                                       "closed")
//   state <name> [office] | close       how requests for the status document are answered once
//                                       the script has run out: a document with that state (by
//                                       default STATE_AUTHENTICATED; "office": connected via an
//                                       office), or the connection closed
//   quit                                close every connection and end
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "IpcFraming.h"
#include "common/ipc.pb-c.h"

using vesk::platform::impl::ipc_frame_message;
using vesk::platform::impl::IpcFrameReader;

namespace {

int g_listener = -1;
// Each connection with its own frame reader.
std::map<int, std::unique_ptr<IpcFrameReader>> g_connections;
int g_last = -1;  // the connection of the last request
std::string g_record_path;
uint32_t g_last_request_id = 0;
int g_last_command_id = -1;
bool g_last_wants_json = false;
std::string g_state = "STATE_AUTHENTICATED";
bool g_state_office = false;

const char* text(const char* value) { return value != nullptr ? value : "-"; }

uid_t peer_uid(int fd) {
  ucred peer{};
  socklen_t length = sizeof(peer);
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 ? peer.uid : 65535;
}

void record(const IPCCommand* cmd) {
  std::ostringstream line;
  const uint32_t request_id = cmd->has_request_id ? cmd->request_id : 0;
  g_last_request_id = request_id;
  g_last_command_id = cmd->command_id;
  g_last_wants_json =
      cmd->has_response_format && cmd->response_format == IPC__RESPONSE__FORMAT__Json;
  line << "id=" << cmd->command_id << " code=" << (cmd->has_command_code ? cmd->command_code : -1)
       << " fmt=" << cmd->response_format << " payload=" << text(cmd->command_payload);
  if (const IPCCfg* cfg = cmd->command_cfg) {
    line << " user=" << text(cfg->user) << " account=" << text(cfg->account)
         << " password=" << text(cfg->password) << " reg_code=" << text(cfg->reg_code)
         << " mfa=" << text(cfg->mfa_pincode) << " reset_cred=" << cfg->reset_cred
         << " check_update=" << cfg->check_update << " headless=" << cfg->headless
         << " server=" << text(cfg->server_addr) << " port=" << cfg->server_port
         << " reconn=" << cfg->reconnect_timeout_sec << " tcp=" << cfg->tun_protocol
         << " cert=" << text(cfg->certificate_path) << " certpass=" << text(cfg->certificate_pass)
         << " working=" << text(cfg->working_path) << " cred=" << text(cfg->cred_file_path);
  }
  line << " peer=" << peer_uid(g_last) << " rid=" << (request_id != 0 ? "set" : "none");
  std::ofstream(g_record_path, std::ios::app) << line.str() << std::endl;
}

// The next request of any connection, recorded; false when the socket failed.
bool next_request() {
  for (;;) {
    std::vector<pollfd> fds{{g_listener, POLLIN, 0}};
    for (const auto& [fd, reader] : g_connections) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0) return false;
    if (fds[0].revents & POLLIN) {
      const int fd = ::accept4(g_listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) g_connections[fd] = std::make_unique<IpcFrameReader>();
    }
    for (size_t i = 1; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      const int fd = fds[i].fd;
      IpcFrameReader& reader = *g_connections[fd];
      const ssize_t n = ::read(fd, reader.next_data(), reader.next_size());
      if (n <= 0) {
        ::close(fd);
        g_connections.erase(fd);
        continue;
      }
      if (reader.commit(static_cast<size_t>(n)) != IpcFrameReader::Step::Message) continue;
      const std::string_view body = reader.message();
      IPCCommand* cmd =
          ipc__command__unpack(nullptr, body.size(), reinterpret_cast<const uint8_t*>(body.data()));
      if (cmd == nullptr) {
        std::ofstream(g_record_path, std::ios::app) << "undecodable" << std::endl;
        continue;
      }
      g_last = fd;
      record(cmd);
      ipc__command__free_unpacked(cmd, nullptr);
      return true;
    }
  }
}

// The next connection refused: "refuse" closes it unread, "busy" and "busy-at-once" send the
// busy refusal first.
void refuse_next(const std::string& how) {
  pollfd listener{g_listener, POLLIN, 0};
  if (::poll(&listener, 1, -1) <= 0) return;
  const int fd = ::accept4(g_listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (fd < 0) return;
  if (how == "refuse") {
    ::close(fd);
    return;
  }
  if (how == "busy") {
    pollfd request{fd, POLLIN, 0};
    ::poll(&request, 1, 10000);
  }
  IPCCommand cmd;
  ipc__command__init(&cmd);
  cmd.command_id = IPC__COMMAND__ID__Status;
  cmd.has_command_code = 1;
  cmd.command_code = 16;
  std::string text = "The Vesk service is busy with earlier requests. Try again later.";
  cmd.command_payload = text.data();
  std::string body(ipc__command__get_packed_size(&cmd), '\0');
  ipc__command__pack(&cmd, reinterpret_cast<uint8_t*>(body.data()));
  const auto frame = ipc_frame_message(body);
  if (::send(fd, frame->data(), frame->size(), MSG_NOSIGNAL) < 0) std::perror("send");
  ::close(fd);
  std::ofstream(g_record_path, std::ios::app) << "refused busy" << std::endl;
}

void send_bytes(const char* data, size_t size) {
  if (g_last < 0) return;
  if (::send(g_last, data, size, MSG_NOSIGNAL) < 0) std::perror("send");
}

void send_frame(const std::string& body) {
  const auto frame = ipc_frame_message(body);
  send_bytes(reinterpret_cast<const char*>(frame->data()), frame->size());
}

void send_command(IPCCommand* cmd) {
  std::string body(ipc__command__get_packed_size(cmd), '\0');
  ipc__command__pack(cmd, reinterpret_cast<uint8_t*>(body.data()));
  send_frame(body);
}

void reply(const std::string& args) {
  std::istringstream in(args);
  IPCCommand cmd;
  ipc__command__init(&cmd);
  int id = 0;
  in >> id;
  cmd.command_id = static_cast<IPCCommandId>(id);
  std::string word;
  std::string payload;
  if (g_last_request_id != 0) {
    cmd.has_request_id = 1;
    cmd.request_id = g_last_request_id;
  }
  while (in >> word) {
    if (word == "rid=none") {
      cmd.has_request_id = 0;
    } else if (word == "rid=other") {
      cmd.has_request_id = 1;
      cmd.request_id = g_last_request_id + 1;
    } else if (word.rfind("code=", 0) == 0) {
      cmd.has_command_code = 1;
      cmd.command_code = std::stoi(word.substr(5));
    } else if (word.rfind("payload=", 0) == 0) {
      payload = word.substr(8);
      std::string rest;
      std::getline(in, rest);
      payload += rest;
      cmd.command_payload = payload.data();
    }
  }
  send_command(&cmd);
}

void update(const std::string& args) {
  std::istringstream in(args);
  int status = 0;
  std::string version;
  std::string pkg;
  in >> status >> version >> pkg;
  IPCUpdate msg;
  ipc__update__init(&msg);
  msg.has_status = 1;
  msg.status = static_cast<UpdateStatus>(status);
  msg.version = version.data();
  msg.pkg_name = pkg.data();
  IPCCommand cmd;
  ipc__command__init(&cmd);
  cmd.command_id = IPC__COMMAND__ID__update_msg;
  cmd.update_msg = &msg;
  send_command(&cmd);
}

void close_last() {
  if (g_last >= 0) {
    ::close(g_last);
    g_connections.erase(g_last);
    g_last = -1;
  }
}

// A request for the status document, after the script: answered as "state" says.
void answer_state_request() {
  if (g_last_command_id != IPC__COMMAND__ID__Status || !g_last_wants_json) return;
  if (g_state == "close") {
    close_last();
    return;
  }
  std::string document = "{\"type\":\"status\",\"code\":0,\"state\":\"" + g_state +
                         "\",\"connected_via_office\":" + (g_state_office ? "true" : "false") + "}";
  IPCCommand cmd;
  ipc__command__init(&cmd);
  cmd.command_id = IPC__COMMAND__ID__Status;
  cmd.has_command_code = 1;
  cmd.command_code = 0;
  cmd.has_request_id = 1;
  cmd.request_id = g_last_request_id;
  cmd.command_payload = document.data();
  send_command(&cmd);
}

int listen_on(const std::string& path) {
  ::unlink(path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::snprintf(address.sun_path, sizeof(address.sun_path), "%s", path.c_str());
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
      ::listen(fd, 16) != 0) {
    return -1;
  }
  ::chmod(path.c_str(), 0666);
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <dir> <script> <record file>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  g_record_path = argv[3];
  g_listener = listen_on(dir + "/vesk-sdp-cli.sock");
  if (g_listener < 0) {
    std::perror("socket");
    return 1;
  }
  std::ofstream(dir + "/ready") << "ready" << std::endl;
  std::ifstream script(argv[2]);
  std::string line;
  while (std::getline(script, line)) {
    const size_t space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    if (verb == "expect") {
      if (!next_request()) return 1;
    } else if (verb == "reply") {
      reply(rest);
    } else if (verb == "update") {
      update(rest);
    } else if (verb == "unframed") {
      const char bytes[] = "\x7f\xff\xff\xff not a frame";
      send_bytes(bytes, sizeof(bytes) - 1);
    } else if (verb == "refuse" || verb == "busy" || verb == "busy-at-once") {
      refuse_next(verb);
    } else if (verb == "close") {
      close_last();
      std::ofstream(g_record_path, std::ios::app) << "closed" << std::endl;
    } else if (verb == "state") {
      std::istringstream in(rest);
      in >> g_state;
      std::string office;
      g_state_office = (in >> office) && office == "office";
    } else if (verb == "garbage") {
      send_frame("\xff\xff\xff\xff garbage");
    } else if (verb == "quit") {
      for (const auto& [fd, reader] : g_connections) ::close(fd);
      ::close(g_listener);
      return 0;
    }
  }
  while (next_request()) answer_state_request();
  return 0;
}
