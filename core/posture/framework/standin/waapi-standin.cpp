// A small posture framework of our own, built as libwaapi.so.4 for machines that do not have
// the vendor's framework. It answers the four entry points from a fixture document when
// VESK_WAAPI_FIXTURE names one, and otherwise from what it can read of this Linux machine:
// the OS name, disk encryption (dm-crypt volumes under lsblk), the nftables firewall, and no
// anti-malware, patch-management or DLP products. VESK_WAAPI_TRACE names a file that gets one
// line per call, so tests can see what was asked.
//
// Fixture document (UTF-8 JSON):
//   {"machine": false,                      answer unmatched queries from the machine (default)
//    "setup": {"code": 0, "answer": {...}}, or "text": "raw answer"; absent: machine answer
//    "teardown": {"code": 0},
//    "answers": [{"method": 0, "category": 5, "signature": 11,   keys absent match anything
//                 "times": 2,                the entry answers this many matches, then passes
//                 "delay_ms": 100, "code": 0, "answer": {...} or "text": "..."}]}
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "waapi.h"

extern char** environ;

namespace {

using json = nlohmann::ordered_json;

constexpr int kErrNotSetUp = -3;
constexpr int kErrNoAnswer = -2;
constexpr int kErrBadInput = -1;
constexpr size_t kProgramOutputLimit = 1 << 20;
constexpr int kProgramTimeoutMs = 5000;

constexpr int kSignatureDmCrypt = 3001;
constexpr int kSignatureNftables = 7001;

struct fixture_entry {
  json match;
  long remaining;  // -1: no limit
};

struct standin_state {
  std::mutex mutex;
  bool set_up = false;
  bool machine = true;
  std::optional<json> setup;
  std::optional<json> teardown;
  std::vector<fixture_entry> answers;
};

standin_state& state() {
  static standin_state* s = new standin_state();  // lives until exit; calls may come from atexit
  return *s;
}

// --- text conversion -------------------------------------------------------------------------

std::string narrow_utf8(const wchar_t* text) {
  std::string out;
  if (text == nullptr) return out;
  for (const wchar_t* p = text; *p != L'\0'; p++) {
    const wchar_t w = *p;
    uint32_t c = w < 0 ? 0xFFFD : static_cast<uint32_t>(w);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// UTF-8 to one wide character per code point; a malformed byte becomes U+FFFD.
wchar_t* wide_copy(const std::string& text) {
  std::vector<wchar_t> out;
  out.reserve(text.size() + 1);
  for (size_t i = 0; i < text.size();) {
    const auto b = static_cast<unsigned char>(text[i]);
    int extra = 0;
    uint32_t c = 0;
    if (b < 0x80) {
      c = b;
    } else if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F;
      extra = 1;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F;
      extra = 2;
    } else if ((b & 0xF8) == 0xF0) {
      c = b & 0x07;
      extra = 3;
    } else {
      out.push_back(static_cast<wchar_t>(0xFFFD));
      i++;
      continue;
    }
    if (i + static_cast<size_t>(extra) >= text.size()) {  // cut short at the end
      out.push_back(static_cast<wchar_t>(0xFFFD));
      break;
    }
    bool ok = true;
    for (int k = 1; k <= extra; k++) {
      const auto cont = static_cast<unsigned char>(text[i + static_cast<size_t>(k)]);
      if ((cont & 0xC0) != 0x80) {
        ok = false;
        break;
      }
      c = (c << 6) | (cont & 0x3F);
    }
    if (!ok) {
      out.push_back(static_cast<wchar_t>(0xFFFD));
      i++;
      continue;
    }
    out.push_back(static_cast<wchar_t>(c == 0 ? 0xFFFD : c));
    i += static_cast<size_t>(extra) + 1;
  }
  out.push_back(L'\0');
  auto* result = static_cast<wchar_t*>(std::malloc(out.size() * sizeof(wchar_t)));
  if (result != nullptr) std::memcpy(result, out.data(), out.size() * sizeof(wchar_t));
  return result;
}

void trace(const std::string& line) {
  const char* path = std::getenv("VESK_WAAPI_TRACE");
  if (path == nullptr || path[0] == '\0') return;
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  std::string text = line;
  for (char& c : text)
    if (c == '\n') c = ' ';
  text.push_back('\n');
  ssize_t written = ::write(fd, text.data(), text.size());
  (void)written;
  ::close(fd);
}

// --- the machine -----------------------------------------------------------------------------

const char* find_program(std::initializer_list<const char*> candidates) {
  for (const char* path : candidates) {
    struct stat st {};
    if (::stat(path, &st) == 0 && S_ISREG(st.st_mode) && ::access(path, X_OK) == 0) return path;
  }
  return nullptr;
}

// Runs a program with a fixed argument vector (no shell), standard input and error on
// /dev/null; returns its standard output when it exits 0 within the time limit.
std::optional<std::string> run_program(const std::vector<const char*>& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const char* a : argv) args.push_back(const_cast<char*>(a));
  args.push_back(nullptr);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return std::nullopt;
  }
  std::string out;
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(kProgramTimeoutMs);
  bool timed_out = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd p{fds[0], POLLIN, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      timed_out = n == 0;
      break;
    }
    char buffer[4096];
    const ssize_t got = ::read(fds[0], buffer, sizeof(buffer));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    if (out.size() < kProgramOutputLimit) out.append(buffer, static_cast<size_t>(got));
  }
  ::close(fds[0]);
  // Not reaped yet, so the pid still names this child.
  if (timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (timed_out || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return out;
}

std::string os_pretty_name() {
  std::ifstream in("/etc/os-release");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("PRETTY_NAME=", 0) != 0) continue;
    std::string value = line.substr(12);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'')) {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  struct utsname name {};
  if (::uname(&name) == 0) return name.sysname;
  return "Linux";
}

json machine_setup_answer() {
  return json{{"configs", json::array({json{{"component", "waapi-standin"},
                                            {"version", "4.0.0-standin"},
                                            {"os", os_pretty_name()}}})}};
}

const char* lsblk_path() { return find_program({"/usr/bin/lsblk", "/bin/lsblk"}); }
const char* nft_path() { return find_program({"/usr/sbin/nft", "/sbin/nft"}); }

json product(int signature, int vendor_id, const char* vendor, int product_id, const char* name) {
  return json{{"signature", signature},
              {"vendor", json{{"id", vendor_id}, {"name", vendor}}},
              {"product", json{{"id", product_id}, {"name", name}}}};
}

// Mounted file systems, each marked encrypted when a dm-crypt device lies under it.
void collect_locations(const json& devices, bool under_crypt, json& locations) {
  if (!devices.is_array()) return;
  for (const json& device : devices) {
    if (!device.is_object()) continue;
    const bool crypt = under_crypt || device.value("type", "") == "crypt";
    const auto mount = device.find("mountpoint");
    if (mount != device.end() && mount->is_string()) {
      const std::string path = mount->get<std::string>();
      if (!path.empty() && path != "[SWAP]") {
        locations.push_back(json{{"path", path}, {"state", crypt ? "encrypted" : "unencrypted"}});
      }
    }
    const auto children = device.find("children");
    if (children != device.end()) collect_locations(*children, crypt, locations);
  }
}

json disk_encryption_state() {
  json locations = json::array();
  const char* lsblk = lsblk_path();
  if (lsblk != nullptr) {
    if (auto out = run_program({lsblk, "-J", "-o", "NAME,TYPE,MOUNTPOINT"})) {
      const json tree = json::parse(*out, nullptr, false);
      if (tree.is_object())
        collect_locations(tree.value("blockdevices", json::array()), false, locations);
    }
  }
  bool any = false;
  bool all = !locations.empty();
  for (const json& l : locations) {
    const bool encrypted = l["state"] == "encrypted";
    any = any || encrypted;
    all = all && encrypted;
  }
  return json{{"encryption_active", any}, {"fully_encrypted", all}, {"locations", locations}};
}

bool firewall_enabled() {
  const char* nft = nft_path();
  if (nft == nullptr) return false;
  const auto out = run_program({nft, "list", "tables"});
  return out.has_value() && out->find("table") != std::string::npos;
}

std::string program_version(const char* path) {
  if (path == nullptr) return "";
  const auto out = run_program({path, "--version"});
  if (!out) return "";
  // The first token that starts with a digit or with "v" and a digit.
  std::istringstream words(*out);
  std::string word;
  while (words >> word) {
    if (word.size() > 1 && word[0] == 'v' && std::isdigit(static_cast<unsigned char>(word[1]))) {
      return word.substr(1);
    }
    if (std::isdigit(static_cast<unsigned char>(word[0]))) return word;
  }
  return "";
}

std::string kernel_release() {
  struct utsname name {};
  return ::uname(&name) == 0 ? name.release : "";
}

// (code, answer) for one request of the machine.
std::pair<int, std::string> machine_answer(int method, int category, int signature) {
  json result;
  if (method == 0) {
    json detected = json::array();
    if (category == 3 && lsblk_path() != nullptr) {
      detected.push_back(product(kSignatureDmCrypt, 300, "Linux", 3001, "dm-crypt"));
    } else if (category == 7 && nft_path() != nullptr) {
      detected.push_back(product(kSignatureNftables, 700, "Netfilter", 7001, "nftables"));
    } else if (category != 5 && category != 3 && category != 7 && category != 11 &&
               category != 12) {
      return {kErrBadInput, R"({"error":{"code":-1,"description":"unknown category"}})"};
    }
    result = json{{"detected_products", detected}};
  } else if (signature != kSignatureDmCrypt && signature != kSignatureNftables) {
    return {kErrBadInput, R"({"error":{"code":-1,"description":"unknown signature"}})"};
  } else if (method == 100) {
    const std::string version =
        signature == kSignatureNftables ? program_version(nft_path()) : kernel_release();
    result = json{{"version", version}};
  } else if (method == 1009 && signature == kSignatureDmCrypt) {
    result = disk_encryption_state();
  } else if (method == 1007 && signature == kSignatureNftables) {
    result = json{{"enabled", firewall_enabled()}};
  } else if (method == 101) {
    // Neither product is a process of its own: a firewall is running when its rules are loaded.
    result = json{{"running", signature == kSignatureNftables ? firewall_enabled() : true}};
  } else {
    return {kErrBadInput, R"({"error":{"code":-1,"description":"unsupported method"}})"};
  }
  result["timing"] = 0;
  return {0, json{{"result", result}}.dump()};
}

// --- fixtures --------------------------------------------------------------------------------

void load_fixture(standin_state& s) {
  s.machine = true;
  s.setup.reset();
  s.teardown.reset();
  s.answers.clear();
  const char* path = std::getenv("VESK_WAAPI_FIXTURE");
  if (path == nullptr || path[0] == '\0') return;
  std::ifstream in(path);
  const json doc = json::parse(in, nullptr, false);
  if (!doc.is_object()) {
    trace(std::string("fixture unreadable: ") + path);
    return;
  }
  s.machine = doc.value("machine", true);
  if (doc.contains("setup")) s.setup = doc["setup"];
  if (doc.contains("teardown")) s.teardown = doc["teardown"];
  for (const json& entry : doc.value("answers", json::array())) {
    if (!entry.is_object()) continue;
    s.answers.push_back({entry, entry.value("times", -1L)});
  }
}

// The code and answer text a fixture entry gives.
std::pair<int, std::string> entry_answer(const json& entry) {
  const int code = entry.value("code", 0);
  if (entry.contains("text") && entry["text"].is_string()) {
    return {code, entry["text"].get<std::string>()};
  }
  if (entry.contains("answer")) return {code, entry["answer"].dump()};
  return {code, ""};
}

bool matches(const json& entry, const char* key, int value) {
  const auto it = entry.find(key);
  return it == entry.end() || (it->is_number_integer() && it->get<int>() == value);
}

int answer(int code, const std::string& text, wchar_t** result) {
  if (result != nullptr) *result = text.empty() ? nullptr : wide_copy(text);
  return code;
}

}  // namespace

extern "C" {

int wa_api_setup(const wchar_t* config, wchar_t** result) {
  standin_state& s = state();
  const std::string request = narrow_utf8(config);
  trace("setup " + request);
  std::lock_guard<std::mutex> lock(s.mutex);
  load_fixture(s);
  if (!json::accept(request)) {
    return answer(kErrBadInput, R"({"error":{"code":-1,"description":"invalid configuration"}})",
                  result);
  }
  if (s.setup) {
    const auto [code, text] = entry_answer(*s.setup);
    s.set_up = code >= 0;
    return answer(code, text, result);
  }
  s.set_up = true;
  return answer(0, machine_setup_answer().dump(), result);
}

int wa_api_invoke(const wchar_t* request_text, wchar_t** result) {
  standin_state& s = state();
  const std::string request = narrow_utf8(request_text);
  trace("invoke " + request);
  const json doc = json::parse(request, nullptr, false);
  const json* input = nullptr;
  if (doc.is_object() && doc.contains("input") && doc["input"].is_object()) input = &doc["input"];
  if (input == nullptr || !input->contains("method") || !(*input)["method"].is_number_integer()) {
    return answer(kErrBadInput, R"({"error":{"code":-1,"description":"invalid request"}})", result);
  }
  const int method = (*input)["method"].get<int>();
  const int category = input->value("category", 0);
  const int signature = input->value("signature", 0);

  int delay_ms = 0;
  bool from_machine = false;
  std::pair<int, std::string> reply;
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    if (!s.set_up) {
      return answer(kErrNotSetUp, R"({"error":{"code":-3,"description":"not set up"}})", result);
    }
    bool found = false;
    for (fixture_entry& e : s.answers) {
      if (e.remaining == 0 || !matches(e.match, "method", method) ||
          !matches(e.match, "category", category) || !matches(e.match, "signature", signature)) {
        continue;
      }
      if (e.remaining > 0) e.remaining--;
      delay_ms = e.match.value("delay_ms", 0);
      reply = entry_answer(e.match);
      found = true;
      break;
    }
    if (!found && !s.machine) {
      reply = {kErrNoAnswer, R"({"error":{"code":-2,"description":"no answer for this request"}})"};
    }
    from_machine = !found && s.machine;  // read outside the lock: programs run for it
  }
  if (delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
  if (from_machine) {
    const auto start = std::chrono::steady_clock::now();
    reply = machine_answer(method, category, signature);
    if (reply.first == 0) {
      json doc_answer = json::parse(reply.second);
      doc_answer["result"]["timing"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - start)
                                           .count();
      reply.second = doc_answer.dump();
    }
  }
  return answer(reply.first, reply.second, result);
}

void wa_api_free(wchar_t* result) { std::free(result); }

int wa_api_teardown(void) {
  standin_state& s = state();
  trace("teardown");
  std::lock_guard<std::mutex> lock(s.mutex);
  const bool was_set_up = s.set_up;
  s.set_up = false;
  if (s.teardown) return s.teardown->value("code", 0);
  return was_set_up ? 0 : kErrNotSetUp;
}
}
