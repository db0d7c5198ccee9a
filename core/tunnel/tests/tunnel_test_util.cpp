/*
 * Makes throwaway certificate chains with the openssl tool and runs a test PoP as a child process
 * that uses them. make_test_chain writes a shell script into the given folder, runs it and fills a
 * TestChain with the resulting paths; PopProcess::start puts the leaf, its key and the chain on
 * the PoP's command line. start has to succeed before control lines can be sent, because it opens
 * the FIFO they go through. The PoP's replies are read from its collected output. Setup failures
 * are recorded as test failures and also returned, so a caller can stop early.
 */
#include "tunnel_test_util.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "test_support.h"

namespace vesk::tunnel_test {

bool make_test_chain(const std::string& dir, TestChain* out) {
  // The root key is a fixed file, not a generated one, so it can match the pinned root; only the
  // certificate over it is new on each run, valid for two days.
  const std::string root_key = std::string(VESK_TEST_ROOT_DIR) + "/root1.key";
  // set -e stops at the first failed step, which the exit status then shows. The steps run in
  // signing order, as each certificate needs its issuer's files. dir and root_key are spliced in
  // between single quotes, so neither path may contain one.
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
# RSA, as the pinned root: only the signature may differ.
rsa impostor-root.key; ec impostor-leaf.key
openssl req -x509 -new -key impostor-root.key -subj /CN=vesk-test-root -days 2 \
  -addext basicConstraints=critical,CA:TRUE -out impostor-root.pem
printf 'basicConstraints=CA:FALSE\nauthorityKeyIdentifier=none\n' > impostor.ext
openssl req -new -key impostor-leaf.key -subj /CN=pop.vesk.test -out impostor-leaf.csr
openssl x509 -req -in impostor-leaf.csr -CA impostor-root.pem -CAkey impostor-root.key \
  -CAcreateserial -days 2 -extfile impostor.ext -out impostor-leaf.pem 2>/dev/null
cat inter.pem root.pem > chain.pem
cat leaf.pem inter.pem root.pem > rogue-chain.pem
cp other-root.pem other-chain.pem
)";
  const std::string script_path = dir + "/make-chain.sh";
  vesk::test::write_file(script_path, script);
  std::string output;
  if (vesk::test::run_command("bash '" + script_path + "'", &output) != 0) {
    ADD_FAILURE() << "making the test chain failed: " << output;
    return false;
  }
  // Filled in only after the whole script succeeded; on failure *out is left untouched.
  out->dir = dir;
  out->root = dir + "/root.pem";
  // Unlike the other files this key lies outside dir and remains when the folder is removed.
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
  out->impostor_leaf = dir + "/impostor-leaf.pem";
  out->impostor_leaf_key = dir + "/impostor-leaf.key";
  return true;
}

}  // namespace vesk::tunnel_test

namespace vesk::tunnel_test {

// The caller must hold on to the returned descriptor. While it is open, datagrams sent to the port
// vanish without a reply; once it is closed, the kernel may answer them with a port-unreachable
// error and the peer is no longer silent.
vesk::UniqueFd silent_udp_socket(uint16_t* port) {
  vesk::UniqueFd fd(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  sockaddr_in a = vesk::test::loopback(0);
  socklen_t len = sizeof(a);
  // The bind to port 0 lets the kernel choose, and getsockname then writes the chosen port back
  // into a. The tests run in this order, so a bad descriptor is never used.
  if (!fd || bind(fd.get(), reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      getsockname(fd.get(), reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    ADD_FAILURE() << "silent socket";
    return vesk::UniqueFd();
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// The order matters: the FIFO must exist before its path goes on the command line, and the PoP
// must be up before the port is read and the FIFO is opened.
bool PopProcess::start(const TestChain& chain, bool dtls, const std::string& address,
                       uint16_t port, const std::string& prefix, const std::string& tun) {
  const std::string fifo = dir_.file("control");
  // mkfifo fails if the name is already there, and nothing here removes it, so use a new
  // PopProcess for each start.
  if (mkfifo(fifo.c_str(), 0600) != 0) {
    ADD_FAILURE() << "pop: fifo";
    return false;
  }
  // The prefix is joined on directly, so it must end with its own space.
  std::string cmd = prefix + VESK_TEST_POP_PATH + std::string(" --transport ") +
                    (dtls ? "dtls" : "tls") + " --listen " + address + " --port " +
                    std::to_string(port) + " --cert " + chain.leaf + " --key " + chain.leaf_key +
                    " --chain " + chain.chain + " --control " + fifo;
  if (!tun.empty()) cmd += " --tun " + tun;
  if (!extra_args.empty()) cmd += " " + extra_args;
  // Ends in a space, so that what follows it in the output is the port number.
  const std::string listening = std::string("pop: listening ") + (dtls ? "dtls " : "tls ");
  if (!child_.start(cmd, dir_.file("pop.out")) ||
      !child_.wait_output(listening, std::chrono::seconds(5))) {
    ADD_FAILURE() << "pop did not come up\n" << child_.output();
    return false;
  }
  const std::string out = child_.output();
  // Takes the port from the output rather than the argument, which may be 0: "pop: listening dtls
  // 40123" gives 40123. The find cannot miss, as wait_output has just seen the text.
  port_ = uint16_t(std::atoi(out.c_str() + out.find(listening) + listening.size()));
  // Opening a FIFO for writing with O_NONBLOCK fails when nobody has it open for reading, where a
  // blocking open would hang the test.
  control_.reset(open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC));
  if (!control_) ADD_FAILURE() << "pop: control open";
  return bool(control_);
}

bool PopProcess::control(const std::string& line) {
  const std::string l = line + "\n";
  // A short write counts as a failure, since the PoP would be left with half a line.
  if (write(control_.get(), l.data(), l.size()) != ssize_t(l.size())) return false;
  return child_.wait_output("pop: control " + line, std::chrono::seconds(3));
}

bool PopProcess::saw(const std::string& text, std::chrono::milliseconds timeout) const {
  return child_.wait_output(text, timeout);
}

// Counts a match only at the very start of the output or right after a newline. In "pop: a\nx pop:
// b\npop: c" the prefix "pop:" counts 2, as the middle one is inside a line.
int PopProcess::lines(const std::string& prefix) const {
  const std::string out = child_.output();
  int n = 0;
  for (size_t at = out.find(prefix); at != std::string::npos; at = out.find(prefix, at + 1)) {
    // at == 0 is tested first, so the character before the output is never read.
    n += at == 0 || out[at - 1] == '\n' ? 1 : 0;
  }
  return n;
}

}  // namespace vesk::tunnel_test
