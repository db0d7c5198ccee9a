// A stand-in for the daemon's end of the command pipes, for the vesk-sdp tests. It makes
// "vesk-sdp.o" and "vesk-sdp.i" in a directory, holds both ends of each open as the daemon
// does, records every request as one line, and answers as its script says.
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
//   quit                                close the pipes and end
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "IpcFraming.h"
#include "common/ipc.pb-c.h"

using vesk::platform::impl::ipc_frame_message;
using vesk::platform::impl::IpcFrameReader;

namespace {

int g_requests = -1;
int g_replies = -1;
IpcFrameReader g_reader;
std::string g_record_path;
uint32_t g_last_request_id = 0;

const char* text(const char* value) { return value != nullptr ? value : "-"; }

// What the request's proof file says: "ok" when the folder holds the request's id, as the
// daemon wants it ("-" when the request names no folder).
std::string proof_of(const char* folder, uint32_t request_id) {
  if (folder == nullptr || folder[0] == '\0') return "-";
  const std::string path = std::string(folder) + "/.vesk-sdp.proof";
  struct stat st {};
  std::string content;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || (st.st_mode & 077) != 0) {
    return "missing";
  }
  std::getline(std::ifstream(path), content);
  return content == std::to_string(request_id) ? "ok" : "wrong";
}

// The folder of a support bundle path (<folder>/support/<stamp>.tar).
std::string bundle_folder(const char* payload) {
  const std::string path = payload != nullptr ? payload : "";
  const size_t at = path.rfind("/support/");
  return at == std::string::npos ? "" : path.substr(0, at);
}

void record(const IPCCommand* cmd) {
  std::ostringstream line;
  const uint32_t request_id = cmd->has_request_id ? cmd->request_id : 0;
  g_last_request_id = request_id;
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
         << " working=" << text(cfg->working_path) << " cred=" << text(cfg->cred_file_path)
         << " proof=" << proof_of(cfg->working_path, request_id);
  }
  if (cmd->command_id == IPC__COMMAND__ID__Support) {
    line << " proof=" << proof_of(bundle_folder(cmd->command_payload).c_str(), request_id);
  }
  line << " rid=" << (request_id != 0 ? "set" : "none");
  std::ofstream(g_record_path, std::ios::app) << line.str() << std::endl;
}

// The next request, recorded; false when the pipe failed.
bool next_request() {
  for (;;) {
    pollfd p{g_requests, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) return false;
    const ssize_t n = ::read(g_requests, g_reader.next_data(), g_reader.next_size());
    if (n <= 0) return false;
    if (g_reader.commit(static_cast<size_t>(n)) != IpcFrameReader::Step::Message) continue;
    const std::string_view body = g_reader.message();
    IPCCommand* cmd =
        ipc__command__unpack(nullptr, body.size(), reinterpret_cast<const uint8_t*>(body.data()));
    if (cmd == nullptr) {
      std::ofstream(g_record_path, std::ios::app) << "undecodable" << std::endl;
      continue;
    }
    record(cmd);
    ipc__command__free_unpacked(cmd, nullptr);
    return true;
  }
}

void send_frame(const std::string& body) {
  const auto frame = ipc_frame_message(body);
  if (::write(g_replies, frame->data(), frame->size()) < 0) std::perror("write");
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

int open_pipe(const std::string& path) {
  ::unlink(path.c_str());
  if (::mkfifo(path.c_str(), 0660) != 0) return -1;
  return ::open(path.c_str(), O_RDWR | O_CLOEXEC);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s <dir> <script> <record file>\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  g_record_path = argv[3];
  g_requests = open_pipe(dir + "/vesk-sdp.o");
  g_replies = open_pipe(dir + "/vesk-sdp.i");
  if (g_requests < 0 || g_replies < 0) {
    std::perror("pipes");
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
      if (::write(g_replies, bytes, sizeof(bytes) - 1) < 0) std::perror("write");
    } else if (verb == "garbage") {
      send_frame("\xff\xff\xff\xff garbage");
    } else if (verb == "quit") {
      ::close(g_replies);
      ::close(g_requests);
      return 0;
    }
  }
  while (next_request()) {
  }
  return 0;
}
