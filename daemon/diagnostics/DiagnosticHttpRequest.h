// The parts of the HTTP(S) probe that read outside bytes, on their own so that tests and fuzz
// targets reach them without a network: the URL split as the probe reads it, and the response
// reader with the probe's limits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace vesk::diag {

// At most this many bytes of status line and header fields, and of body.
inline constexpr size_t kProbeHeaderLimit = 8192;
inline constexpr size_t kProbeBodyLimit = 1048576;

struct ParsedUrl {
  std::string scheme;
  std::string host;
  std::string port;    // decimal text as written, or the scheme's default
  std::string target;  // everything from the first '/' after the authority, else "/"
  bool tls = false;
};

// The URL split, or nullopt with *error set to the failure text ("URL is missing scheme",
// "Unsupported URL scheme: ...", "URL is missing host", "URL host or port is empty", or "URL
// contains a space or control character"). The scheme is case-sensitive; user information,
// query and fragment get no special treatment; an authority holding ']' is taken whole as the
// host.
std::optional<ParsedUrl> parseProbeUrl(std::string_view url, std::string* error);

// The Host field of a request to the URL: the host alone on the scheme's default port (written
// exactly "443" or "80"), else host:port as written.
std::string probeHostField(const ParsedUrl& url);

// One HTTP/1.1 response, taken in as it arrives, within kProbeHeaderLimit and kProbeBodyLimit,
// with a status of 100 or more. For the answer to a HEAD request no body is read, whatever the
// response announces.
class ProbeResponseReader {
 public:
  explicit ProbeResponseReader(bool head);
  ~ProbeResponseReader();
  ProbeResponseReader(const ProbeResponseReader&) = delete;
  ProbeResponseReader& operator=(const ProbeResponseReader&) = delete;

  // Takes in the next bytes of the stream. False, with *error, when they break the message or a
  // limit; bytes after a complete message are ignored.
  bool put(const char* data, size_t size, std::string* error);
  // The stream ended. True when that completes the message (a body that runs to the end of the
  // stream); false, with *error, when the message was cut short.
  bool putEof(std::string* error);

  bool done() const;
  int32_t statusCode() const;  // 0 until the header is complete
  std::string takeBody();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace vesk::diag
