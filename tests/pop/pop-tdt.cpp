/*
 * Runs stop-and-wait HTTP exchanges over hand-built IPv4/UDP packets, with the list of flows as
 * the shared state. take() filters and checks a raw packet, finds or opens its flow and hands it
 * to on_data() or on_ack(). A completed client request goes through serve() to a route and on to
 * start_answer(); a completed answer from the client ends in finish_request(). Outgoing blocks and
 * ACKs meet in emit(), where outbound faults are applied. Delayed answers, resends and deadlines
 * move only when the caller runs tick(), whose times must share an origin with those given to
 * take() and request().
 */
#include "pop-tdt.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "utils/base/vesk_atomic_file.h"

namespace pop {

namespace {

constexpr size_t kIp = 20;
constexpr size_t kUdp = 8;
// 20 + 8 + 5 = 33 bytes, so a packet with a full block is 800 bytes long.
constexpr size_t kHeaders = kIp + kUdp + 5;
constexpr size_t kBlock = 767;
constexpr uint16_t kPort = 5050;
constexpr int kForgetMs = 5000;  // a finished flow still re-acknowledges late copies this long

// The result is in network byte order, so it can be copied into a header, or compared with an
// address copied out of one, without swapping.
uint32_t ipv4(const char* text) {
  in_addr a{};
  inet_pton(AF_INET, text, &a);
  return a.s_addr;
}

const uint32_t kClient = ipv4("169.254.1.3");

uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}

// One's-complement sum of the header's 16-bit words, folded.
uint16_t header_sum(const uint8_t* header) {
  // Ten words of at most 0xFFFF cannot overflow 32 bits; the carries gather in the upper half
  // until the fold. packet() sums with the checksum field still zero and stores the complement, so
  // summing a correct finished header gives 0xFFFF, which is what header_fault() tests.
  uint32_t sum = 0;
  for (size_t i = 0; i < kIp; i += 2) sum += be16(header + i);
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return uint16_t(sum);
}

std::string text(uint32_t address) {
  char t[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &address, t, sizeof(t));
  return t;
}

std::string hex32(uint32_t v) {
  char t[9];
  std::snprintf(t, sizeof(t), "%08x", v);
  return t;
}

// An empty message still takes one block, because something has to carry the final flag. 767 bytes
// make one block, 768 make two.
size_t blocks_of(size_t bytes) { return bytes == 0 ? 1 : (bytes + kBlock - 1) / kBlock; }

std::string reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 404:
      return "Not Found";
    case 500:
      return "Internal Server Error";
    default:
      return "Status";
  }
}

// The value of a header in a head (case-insensitive name), or "".
std::string header_value(const std::string& head, const std::string& name) {
  const auto lowered = [](std::string s) {
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
  };
  const std::string lower = lowered(head);
  // The leading line break ties the match to the start of a header line, so the name cannot match
  // inside another header's value. Lowering keeps every offset, so a position found in the lowered
  // copy is also right in head.
  const std::string wanted = lowered("\r\n" + name + ":");
  const size_t at = lower.find(wanted);
  if (at == std::string::npos) return "";
  size_t from = at + wanted.size();
  while (from < head.size() && head[from] == ' ') from++;
  const size_t end = head.find("\r\n", from);
  return head.substr(from, end == std::string::npos ? std::string::npos : end - from);
}

}  // namespace

uint32_t tdt_body_sum(const std::string& bytes) {
  uint32_t h = 2166136261u;
  // The unsigned type keeps bytes above 0x7F from being sign-extended into the upper bits; the
  // multiplication is meant to wrap at 32 bits.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 16777619u;
  }
  return h;
}

std::string tdt_pattern_body(size_t size) {
  std::string body(size, '\0');
  // The i / 251 term keeps the pattern from repeating every 256 bytes: byte 0 is 7, byte 256 is 8.
  for (size_t i = 0; i < size; i++) body[i] = char(uint8_t(i * 131 + i / 251 + 7));
  return body;
}

TdtPeer::TdtPeer(Send send, Log log)
    : request_source(ipv4("169.254.254.253")), send_(std::move(send)), log_(std::move(log)) {}

// Counts every packet offered, ACKs included; with drop_every at 3 the third, sixth and ninth are
// lost. No random number is drawn while loss_percent is 0 or when the fixed pattern has already
// dropped the packet, so changing either setting changes the later random sequence.
bool TdtPeer::faulted_out() {
  count_out_++;
  if (drop_every > 0 && count_out_ % uint64_t(drop_every) == 0) return true;
  return loss_percent > 0 && int(random_() % 100) < loss_percent;
}

// Has its own counter, so the fixed pattern of one direction does not depend on traffic in the
// other. The random generator is shared by both.
bool TdtPeer::faulted_in() {
  count_in_++;
  if (drop_every > 0 && count_in_ % uint64_t(drop_every) == 0) return true;
  return loss_percent > 0 && int(random_() % 100) < loss_percent;
}

std::string TdtPeer::packet(uint32_t source, uint16_t source_port, uint16_t client_port,
                            uint16_t block, bool is_data, bool final_block, const char* data,
                            size_t length, uint16_t identification) {
  // The zero fill matters: the IP checksum field must be zero while it is summed, and a UDP
  // checksum of zero means none over IPv4.
  std::string bytes(kHeaders + length, '\0');
  auto* p = reinterpret_cast<uint8_t*>(bytes.data());
  p[0] = 0x45;
  put16(p + 2, uint16_t(bytes.size()));
  put16(p + 4, identification);
  put16(p + 6, 0x4000);
  p[8] = 64;
  p[9] = 17;
  std::memcpy(p + 12, &source, 4);
  std::memcpy(p + 16, &kClient, 4);
  // Must come after the other IP header fields are set, since the sum covers them all.
  put16(p + 10, uint16_t(~header_sum(p)));
  put16(p + kIp, source_port);
  put16(p + kIp + 2, client_port);
  put16(p + kIp + 4, uint16_t(bytes.size() - kIp));
  uint8_t* h = p + kIp + kUdp;
  h[0] = 1;
  h[1] = final_block ? 1 : 0;
  // Low byte first, unlike the IP and UDP fields: block 300 is sent as 0x2C, 0x01.
  h[2] = uint8_t(block);
  h[3] = uint8_t(block >> 8);
  h[4] = is_data ? 1 : 0;
  // ACKs come here with a null data pointer, which memcpy must not be given even for zero bytes.
  if (length > 0) std::memcpy(p + kHeaders, data, length);
  return bytes;
}

void TdtPeer::emit(const Flow& f, uint16_t block, bool is_data, bool final_block, const char* data,
                   size_t length) {
  // The packet is built once, so both copies of a duplicate carry the same identification, while a
  // resend gets a new one. Each copy then faces the loss check by itself.
  const std::string bytes = packet(f.service, f.pop_port, f.client_port, block, is_data,
                                   final_block, data, length, ++identification_);
  for (int copies = duplicate ? 2 : 1; copies > 0; copies--) {
    if (!faulted_out()) send_(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
  }
}

void TdtPeer::send_block(Flow& f, int64_t now_ms) {
  const size_t blocks = blocks_of(f.out.size());
  const size_t from = f.out_block * kBlock;
  // The inner min keeps the unsigned subtraction from going below zero. A 1600-byte message has
  // three blocks; block 2 starts at 1534 and holds the last 66 bytes.
  const size_t length = std::min(kBlock, f.out.size() - std::min(from, f.out.size()));
  emit(f, uint16_t(f.out_block), true, f.out_block + 1 == blocks, f.out.data() + from, length);
  f.resend_at = now_ms + resend_ms;
}

// Sets no timer: a lost ACK is made good when the client resends its block and on_data()
// acknowledges it again.
void TdtPeer::ack(const Flow& f, uint16_t next) { emit(f, next, false, false, nullptr, 0); }

namespace {

// What is wrong with the headers of a client packet of the transport, or "" when they check
// out. ihl is the IP header's length in bytes.
std::string header_fault(const uint8_t* packet, size_t length, size_t ihl) {
  // The order of the checks matters. The later ones read at fixed offsets, which hold only for a
  // 20-byte IP header, and the version byte may be read only once the length is known to cover the
  // transport header. take() has already made sure of 28 bytes.
  if (ihl != kIp) return "header length " + std::to_string(ihl);
  if (be16(packet + 2) != length) return "total length " + std::to_string(be16(packet + 2));
  if (header_sum(packet) != 0xFFFF) return "header checksum";
  if (be16(packet + kIp + 4) != length - kIp) return "udp length";
  if (length < kHeaders) return "no transport header";
  if (packet[kIp + kUdp] != 1) return "version " + std::to_string(packet[kIp + kUdp]);
  return "";
}

}  // namespace

TdtPeer::Flow* TdtPeer::flow_of(uint32_t destination, uint16_t source_port,
                                uint16_t destination_port) {
  Flow* flow = nullptr;
  for (Flow& f : flows_) {
    // A client request is known by service address and client port together, a PoP request by the
    // PoP's own port alone.
    const bool match = destination_port == kPort
                           ? f.serving && f.service == destination && f.client_port == source_port
                           : !f.serving && f.pop_port == destination_port;
    if (match) flow = &f;
  }
  return flow;
}

TdtPeer::Flow* TdtPeer::open_served_flow(uint32_t service, uint16_t client_port, int64_t now_ms) {
  Flow f;
  f.serving = true;
  f.service = service;
  f.pop_port = kPort;
  f.client_port = client_port;
  f.deadline = now_ms + flow_deadline_ms;
  flows_.push_back(f);
  // Points into flows_, so it holds only until the vector next grows or is cleared.
  return &flows_.back();
}

bool TdtPeer::take(const uint8_t* packet, size_t length, int64_t now_ms) {
  // Up to the port check a mismatch returns false and leaves the packet to others. After it the
  // packet counts as transport traffic and is consumed, even when it is dropped, bad or stray.
  if (length < kIp + kUdp || packet[0] >> 4 != 4 || packet[9] != 17) return false;
  uint32_t source, destination;
  std::memcpy(&source, packet + 12, 4);
  std::memcpy(&destination, packet + 16, 4);
  const size_t ihl = size_t(packet[0] & 15) * 4;
  // The IP header length comes from the packet, so it is bounded before the ports behind it are
  // read.
  if (source != kClient || ihl + kUdp > length) return false;
  const uint16_t source_port = be16(packet + ihl);
  const uint16_t destination_port = be16(packet + ihl + 2);
  if (source_port != kPort && destination_port != kPort) return false;

  // Comes after the filter, so foreign traffic does not advance the fault counter, and before the
  // header check, so a packet dropped on purpose is not counted as bad.
  if (faulted_in()) return true;
  const std::string wrong = header_fault(packet, length, ihl);
  if (!wrong.empty()) {
    bad_packets++;
    log_("tdt bad packet (" + wrong + ") of " + std::to_string(length) + " bytes");
    return true;
  }
  const uint8_t* h = packet + kIp + kUdp;
  const bool final_block = h[1] != 0;
  const uint16_t block = uint16_t(h[2] | h[3] << 8);
  const bool is_data = h[4] != 0;
  const char* data = reinterpret_cast<const char*>(packet + kHeaders);
  const size_t data_length = length - kHeaders;

  Flow* flow = flow_of(destination, source_port, destination_port);
  if (flow == nullptr) {
    // Only data block 0 sent to port 5050 may open a flow. A late ACK or a later block of a
    // forgotten flow is logged and goes no further.
    if (destination_port != kPort || !is_data || block != 0) {
      log_("tdt stray " + std::string(is_data ? "block " : "ack ") + std::to_string(block) +
           " port " + std::to_string(source_port) + "->" + std::to_string(destination_port));
      return true;
    }
    flow = open_served_flow(destination, source_port, now_ms);
  }
  if (is_data) {
    on_data(*flow, block, final_block, data, data_length, now_ms);
  } else {
    on_ack(*flow, block, now_ms);
  }
  return true;
}

void TdtPeer::on_data(Flow& f, uint16_t block, bool final_block, const char* data, size_t length,
                      int64_t now_ms) {
  if (f.in_done) {
    // With block 2 as the final one, next_in is 3: another copy of block 2 is answered with 3,
    // older copies are ignored.
    if (block + 1 == f.next_in) ack(f, f.next_in);  // our ACK of the final block was lost
    return;
  }
  if (block != f.next_in) {
    // An old block is acknowledged with its own successor, not with next_in: a late block 0 gets 1
    // even when block 2 is wanted. A block from further ahead gets no ACK.
    if (block < f.next_in) ack(f, uint16_t(block + 1));
    return;
  }
  if (!f.serving && f.sending) {
    // The client answers, so it had our final block although its ACK was lost.
    f.sending = false;
    f.out_done = true;
    f.resend_at = -1;
  }
  f.in.append(data, length);
  f.next_in++;
  // Goes out before serve(), so an undelayed answer's first block follows the ACK of the request.
  ack(f, f.next_in);
  if (!final_block) return;
  f.in_done = true;
  if (f.serving) {
    serve(f, now_ms);
  } else {
    finish_request(f, true);
    f.forget_at = now_ms + kForgetMs;
  }
}

void TdtPeer::on_ack(Flow& f, uint16_t next, int64_t now_ms) {
  // Only the ACK of the block in flight counts: with out_block at 1 that is 2. Repeated ACKs for
  // earlier blocks are ignored, so duplicates cannot make the sender skip ahead or send twice.
  if (!f.sending || next != f.out_block + 1) return;
  f.retries = 0;
  if (f.out_block + 1 == blocks_of(f.out.size())) {
    f.sending = false;
    f.out_done = true;
    f.resend_at = -1;
    // A served flow is finished here. A PoP request still has to receive its answer, so it stays
    // open under its deadline.
    if (f.serving) f.forget_at = now_ms + kForgetMs;
    return;
  }
  f.out_block++;
  send_block(f, now_ms);
}

HttpRequestMessage read_http_request(const std::string& message) {
  HttpRequestMessage m;
  const size_t blank = message.find("\r\n\r\n");
  m.head_complete = blank != std::string::npos;
  // Keeps the line break of the last header line and leaves out the blank line. Without a blank
  // line the whole message is taken as the head and the body stays empty.
  const std::string head = message.substr(0, m.head_complete ? blank + 2 : message.size());
  std::istringstream line(head.substr(0, head.find("\r\n")));
  line >> m.request.method >> m.request.target >> m.version;
  m.request.content_type = header_value(head, "content-type");
  m.content_length = header_value(head, "content-length");
  if (m.head_complete) m.request.body = message.substr(blank + 4);
  return m;
}

TdtAnswer TdtPeer::answer(const TdtRequest& request) const {
  const auto it = routes_.find(request.target.substr(0, request.target.find('?')));
  if (it != routes_.end()) return it->second(request);
  TdtAnswer none;
  none.status = 404;
  return none;
}

void TdtPeer::serve(Flow& f, int64_t now_ms) {
  const HttpRequestMessage m = read_http_request(f.in);
  const TdtRequest& request = m.request;
  std::string note;
  if (!m.head_complete || m.version != "HTTP/1.1") note = " (malformed)";
  // Compared as text, and only when the header is present. A mismatch replaces the malformed note;
  // either one shows up in the log alone, and the request is still answered.
  if (!m.content_length.empty() && std::to_string(request.body.size()) != m.content_length) {
    note = " (content-length " + m.content_length + ")";
  }
  served++;
  log_("tdt request " + request.method + " " + request.target + " from " + text(f.service) +
       " port " + std::to_string(f.client_port) + " type " +
       (request.content_type.empty() ? "-" : request.content_type) + " bytes " +
       std::to_string(request.body.size()) + " sum " + hex32(tdt_body_sum(request.body)) + note);
  const TdtAnswer a = answer(request);
  // A silent flow has no timer but its deadline, so it remains until tick() times it out.
  if (!a.answer) {
    log_("tdt no answer for " + request.target.substr(0, request.target.find('?')));
    return;
  }
  f.out = answer_bytes(a);
  f.answer_at = now_ms + a.delay_ms;
  if (a.delay_ms == 0) start_answer(f, now_ms);
}

void TdtPeer::start_answer(Flow& f, int64_t now_ms) {
  f.answer_at = -1;
  // Set before the first block leaves, because on_ack() ignores ACKs for a flow that is not
  // sending.
  f.sending = true;
  f.out_block = 0;
  f.retries = 0;
  send_block(f, now_ms);
}

std::string TdtPeer::answer_bytes(const TdtAnswer& answer) {
  if (answer.raw) return answer.body;
  return "HTTP/1.1 " + std::to_string(answer.status) + " " + reason(answer.status) +
         "\r\nContent-Type: application/binary\r\nContent-Length: " +
         std::to_string(answer.body.size()) + "\r\nConnection: close\r\n\r\n" + answer.body;
}

std::string TdtPeer::request_bytes(const std::string& method, const std::string& target,
                                   const std::string& body) {
  return method + " " + target +
         " HTTP/1.1\r\nHost: 169.254.1.3\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

void TdtPeer::finish_request(Flow& f, bool answered) {
  TdtResult result;
  result.id = f.id;
  result.answered = answered;
  if (answered) {
    // An answer without a blank line becomes all head with an empty body. The status stays 0 if
    // the first line has no number in second place.
    const size_t blank = f.in.find("\r\n\r\n");
    result.head = f.in.substr(0, blank == std::string::npos ? f.in.size() : blank);
    if (blank != std::string::npos) result.body = f.in.substr(blank + 4);
    std::istringstream line(result.head);
    std::string version;
    line >> version >> result.status;
    std::string saved;
    if (!f.save_to.empty()) {
      const int error =
          atomic_write_file(f.save_to.c_str(), result.body.data(), result.body.size(), 0644);
      saved = error == 0 ? " saved " + f.save_to
                         : std::string(" not saved: ") + atomic_write_strerror(error);
    }
    log_("tdt answer " + std::to_string(f.id) + " status " + std::to_string(result.status) +
         " bytes " + std::to_string(result.body.size()) + " sum " +
         hex32(tdt_body_sum(result.body)) + saved);
  } else {
    log_("tdt answer " + std::to_string(f.id) + " failed");
  }
  if (on_result) on_result(result);
}

uint32_t TdtPeer::request(const std::string& method, const std::string& target,
                          const std::string& body, int64_t now_ms, const std::string& save_to) {
  Flow f;
  f.serving = false;
  f.service = request_source;
  f.pop_port = next_request_port;
  // Ports run from 40000 to 60000 and start over. Answers are matched by this port alone, so
  // requests open at the same time need different ones.
  next_request_port = next_request_port >= 60000 ? 40000 : uint16_t(next_request_port + 1);
  f.client_port = kPort;
  f.out = request_bytes(method, target, body);
  f.sending = true;
  f.id = next_request_id_++;
  f.save_to = save_to;
  f.deadline = now_ms + flow_deadline_ms;
  flows_.push_back(f);
  // Sends from the stored copy, not from f, because send_block() sets the resend time that tick()
  // looks for in flows_.
  send_block(flows_.back(), now_ms);
  return f.id;
}

void TdtPeer::tick(int64_t now_ms) {
  // Handling one flow may add another (never remove), so walk by index.
  for (size_t i = 0; i < flows_.size(); i++) {
    Flow& f = flows_[i];
    if (f.answer_at >= 0 && now_ms >= f.answer_at) start_answer(f, now_ms);
    if (f.resend_at >= 0 && now_ms >= f.resend_at) {
      // With the defaults a block goes out once and is resent ten times, 200 ms apart; the timer
      // after the last resend gives up, about 2200 ms after the first sending.
      if (f.retries >= max_retries) {
        f.resend_at = -1;
        f.sending = false;
        log_("tdt gave up block " + std::to_string(f.out_block) + " to port " +
             std::to_string(f.client_port));
        if (!f.serving) finish_request(f, false);
        f.forget_at = now_ms;
      } else {
        f.retries++;
        send_block(f, now_ms);
      }
    }
    // A flow with forget_at set has already ended, so a finished one that lingers for late copies
    // is not reported as timed out.
    if (f.deadline >= 0 && now_ms >= f.deadline && f.forget_at < 0) {
      log_("tdt flow of port " + std::to_string(f.client_port) + " timed out");
      if (!f.serving && !f.in_done) finish_request(f, false);
      f.forget_at = now_ms;
    }
  }
  // Erasing waits until the walk is over, so indexes do not shift under it. Flows given up above
  // have forget_at equal to now_ms and go in this same pass.
  flows_.erase(
      std::remove_if(flows_.begin(), flows_.end(),
                     [&](const Flow& f) { return f.forget_at >= 0 && now_ms >= f.forget_at; }),
      flows_.end());
}

int64_t TdtPeer::next_due_ms() const {
  int64_t due = -1;
  for (const Flow& f : flows_) {
    for (int64_t t : {f.answer_at, f.resend_at, f.deadline, f.forget_at}) {
      // A negative time is a timer that is off.
      if (t >= 0 && (due < 0 || t < due)) due = t;
    }
  }
  return due;
}

void TdtPeer::route(const std::string& path, TdtRoute route) { routes_[path] = std::move(route); }

// Control lines (after "tdt"):
//   page PATH SIZE [STATUS [DELAY_MS [raw]]]   answers SIZE bytes of the test pattern
//   echo PATH                                  answers with the request's body
//   silent PATH                                never answers
//   request METHOD TARGET [BODY_SIZE [FILE]]   the PoP asks the client (pattern body); the
//                                              answer's body is written to FILE
//   loss PERCENT | duplicate on|off | drop-every N | source ADDRESS | resend MS
bool TdtPeer::run_control(std::istringstream& in, int64_t now_ms) {
  std::string verb;
  in >> verb;
  if (verb == "page") {
    std::string path, raw;
    size_t size = 0;
    int status = 200, delay = 0;
    in >> path >> size;
    // A word that is not a number leaves 0 behind, so the default is put back. The stream then
    // stays failed, and the fields after it keep their defaults too.
    if (!(in >> status)) status = 200;
    if (!(in >> delay)) delay = 0;
    in >> raw;
    // Captures by value, since the route outlives these locals. The body is built anew for each
    // request.
    route(path, [=](const TdtRequest&) {
      TdtAnswer a;
      a.status = status;
      a.delay_ms = delay;
      a.raw = raw == "raw";
      a.body = tdt_pattern_body(size);
      return a;
    });
  } else if (verb == "echo") {
    std::string path;
    in >> path;
    route(path, [](const TdtRequest& r) {
      TdtAnswer a;
      a.body = r.body;
      return a;
    });
  } else if (verb == "silent") {
    std::string path;
    in >> path;
    route(path, [](const TdtRequest&) {
      TdtAnswer a;
      a.answer = false;
      return a;
    });
  } else if (verb == "request") {
    std::string method, target, save_to;
    size_t size = 0;
    in >> method >> target >> size >> save_to;
    const uint32_t id = request(method, target, tdt_pattern_body(size), now_ms, save_to);
    log_("tdt request " + std::to_string(id) + " sent");
  } else if (verb == "loss") {
    in >> loss_percent;
  } else if (verb == "duplicate") {
    std::string v;
    in >> v;
    duplicate = v == "on";
  } else if (verb == "drop-every") {
    in >> drop_every;
  } else if (verb == "source") {
    std::string address;
    in >> address;
    // Applies to later requests; flows already open keep the address they started with.
    request_source = ipv4(address.c_str());
  } else if (verb == "resend") {
    in >> resend_ms;
  } else {
    return false;
  }
  return true;
}

}  // namespace pop
