#include "tunnel_test_util.h"

#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "test_support.h"

namespace vesk::tunnel_test {

bool make_test_chain(const std::string& dir, TestChain* out) {
  const std::string root_key = std::string(VESK_TEST_ROOT_DIR) + "/root1.key";
  const std::string script = R"(set -e
cd ')" + dir + R"('
rsa() { openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out "$1" 2>/dev/null; }
ec() { openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:P-256 -out "$1" 2>/dev/null; }
printf 'basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n' > ca.ext
printf 'basicConstraints=CA:FALSE\n' > leaf.ext
openssl req -x509 -new -key ')" +
                             root_key + R"(' -subj /CN=vesk-test-root -days 2 \
  -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign \
  -out root.pem
# The DTLS cipher suites sign with RSA, so the PoP's own leaf has an RSA key.
rsa leaf.key; ec inter.key; ec rogue.key; ec other-root.key; ec other-leaf.key
openssl req -new -key inter.key -subj /CN=vesk-test-intermediate -out inter.csr
openssl x509 -req -in inter.csr -CA root.pem -CAkey ')" +
                             root_key + R"(' -CAcreateserial \
  -days 2 -extfile ca.ext -out inter.pem 2>/dev/null
openssl req -new -key leaf.key -subj /CN=pop.vesk.test -out leaf.csr
openssl x509 -req -in leaf.csr -CA inter.pem -CAkey inter.key -CAcreateserial -days 2 \
  -extfile leaf.ext -out leaf.pem 2>/dev/null
openssl req -new -key rogue.key -subj /CN=rogue.vesk.test -out rogue.csr
openssl x509 -req -in rogue.csr -CA leaf.pem -CAkey leaf.key -CAcreateserial -days 2 \
  -extfile leaf.ext -out rogue.pem 2>/dev/null
openssl req -x509 -new -key other-root.key -subj /CN=vesk-other-root -days 2 \
  -addext basicConstraints=critical,CA:TRUE -out other-root.pem
openssl req -new -key other-leaf.key -subj /CN=pop.vesk.test -out other-leaf.csr
openssl x509 -req -in other-leaf.csr -CA other-root.pem -CAkey other-root.key \
  -CAcreateserial -days 2 -extfile leaf.ext -out other-leaf.pem 2>/dev/null
cat inter.pem root.pem > chain.pem
cat leaf.pem inter.pem root.pem > rogue-chain.pem
cp other-root.pem other-chain.pem
)";
  std::string output;
  if (vesk::test::run_command(
          "bash -c " + std::string("'") +
              [&] {
                std::string quoted;
                for (char c : script) {
                  if (c == '\'')
                    quoted += "'\\''";
                  else
                    quoted += c;
                }
                return quoted;
              }() +
              "' 2>&1",
          &output) != 0) {
    ADD_FAILURE() << "making the test chain failed: " << output;
    return false;
  }
  out->dir = dir;
  out->root = dir + "/root.pem";
  out->root_key = root_key;
  out->leaf = dir + "/leaf.pem";
  out->leaf_key = dir + "/leaf.key";
  out->chain = dir + "/chain.pem";
  out->rogue = dir + "/rogue.pem";
  out->rogue_key = dir + "/rogue.key";
  out->rogue_chain = dir + "/rogue-chain.pem";
  out->other_leaf = dir + "/other-leaf.pem";
  out->other_leaf_key = dir + "/other-leaf.key";
  out->other_chain = dir + "/other-chain.pem";
  return true;
}

Child::~Child() { stop(); }

bool Child::start(const std::string& command, const std::string& output_path) {
  output_path_ = output_path;
  // The child's standard input stays open until stop(): s_server ends at its end of file.
  int in[2];
  if (pipe(in) != 0) return false;
  pid_t pid = fork();
  if (pid < 0) {
    close(in[0]);
    close(in[1]);
    return false;
  }
  if (pid == 0) {
    setpgid(0, 0);
    dup2(in[0], 0);
    close(in[0]);
    close(in[1]);
    execl("/bin/sh", "sh", "-c", ("exec " + command + " >'" + output_path + "' 2>&1").c_str(),
          static_cast<char*>(nullptr));
    _exit(127);
  }
  setpgid(pid, pid);
  close(in[0]);
  stdin_ = in[1];
  pid_ = pid;
  return true;
}

void Child::stop() {
  if (stdin_ >= 0) close(stdin_);
  stdin_ = -1;
  if (pid_ <= 0) return;
  kill(-pid_, SIGTERM);
  for (int i = 0; i < 200; i++) {
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(-pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

std::string Child::output() const { return vesk::test::read_file(output_path_); }

bool Child::wait_output(const std::string& text, int ms) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (output().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return output().find(text) != std::string::npos;
}

uint16_t free_port(int type) {
  int fd = socket(AF_INET, type, 0);
  sockaddr_in a = loopback(0);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t len = sizeof(a);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  close(fd);
  return ntohs(a.sin_port);
}

sockaddr_in loopback(uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

}  // namespace vesk::tunnel_test
