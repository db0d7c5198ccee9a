// Datagrams in and out in batches, under a DTLS session: a BIO filter pushed on OpenSSL's
// datagram BIO of a connected UDP socket. Reads are served one datagram at a time from one
// recvmmsg (where the socket coalesces runs of the peer's datagrams, each run is cut back into
// the datagrams it was sent as); while held, writes queue until a flush sends them with one
// sendmmsg (runs of equal size as one UDP GSO send where the kernel takes it). Each record stays
// one datagram, never merged or split, in the order written; what the socket cannot take yet stays
// queued, in order, for the next flush. Controls the filter does not own (MTU, peer, time-outs, the
// descriptor) reach the datagram BIO below. Buffers are made once per filter.
#pragma once

#include <openssl/bio.h>

#include <cstddef>
#include <cstdint>

struct vesk_datagram_batch_counts {
  uint64_t send_calls;  // sendmmsg calls, and sends of a datagram that passed through
  uint64_t datagrams_sent;
  uint64_t segmented_runs;  // datagrams that left as one UDP GSO send, counted per run
  uint64_t receive_calls;   // recvmmsg calls
  uint64_t datagrams_received;
  uint64_t coalesced_runs;        // receives that held a run of datagrams the kernel coalesced
  uint64_t datagrams_dropped;     // refused by the host (filter, buffers, route): as one send loses
  uint64_t segmentation_refused;  // GSO sends the kernel refused (the run left one by one)
};

// The filter for a connected datagram socket (push it on the socket's datagram BIO); nullptr
// when out of memory. Writes pass straight through until the filter is held.
BIO* vesk_datagram_batch_new(int fd);
// While held, writes are queued until a flush; released, a write goes out at once (behind what
// is still queued).
void vesk_datagram_batch_hold(BIO* batch, bool hold);
// Sends what is queued: 0 all out, 1 some wait for room in the socket, -1 the socket failed
// (the datagram it refused is dropped, the rest stay queued). What the host refuses on its own
// (its packet filter, a want of buffers, the route) is dropped and counted, and the rest goes
// on.
int vesk_datagram_batch_flush(BIO* batch);
// Datagrams queued for sending, and received datagrams not yet read.
int vesk_datagram_batch_queued(BIO* batch);
int vesk_datagram_batch_unread(BIO* batch);
// Asks the kernel to hand over runs of equal-size datagrams from the peer coalesced (UDP GRO):
// fewer, larger receives; reads still see each datagram as it was sent. False when the kernel
// does not offer it (datagrams then come one by one).
bool vesk_datagram_batch_coalesce(BIO* batch);
// Drops what is queued for sending.
void vesk_datagram_batch_discard(BIO* batch);
// UDP GSO for runs of equal size (on by default). A kernel that refuses it turns it off, or,
// for datagrams above the path MTU, limits it to smaller ones. The limit: the largest datagram
// that may still go in a run, 0 with GSO off. Nothing here logs, so that any process may use
// it; the caller tells of a refusal (the count) in its own log.
void vesk_datagram_batch_segmentation(BIO* batch, bool on);
int vesk_datagram_batch_segment_limit(BIO* batch);
vesk_datagram_batch_counts vesk_datagram_batch_counts_of(BIO* batch);

// A reader that opens some records itself, beside the session: with the gate on, the session's
// reads get only what the reader passes on, piece by piece, so that it decides which records the
// session sees. False for a BIO that is no batch.
bool vesk_datagram_batch_gate(BIO* batch, bool on);
// Each datagram the session reads passes `filter` first (nullptr: none), which may take records
// out of it in place and returns what is left; a datagram left empty is passed over.
void vesk_datagram_batch_filter(BIO* batch, size_t (*filter)(uint8_t* datagram, size_t length));
// What is left of the first datagram not yet read (receiving when all were read): nullptr when
// none came (errno EAGAIN) or the socket failed (errno; with the gate on, the session's next read
// reports that error).
const uint8_t* vesk_datagram_batch_front(BIO* batch, size_t* length);
// Takes the first `bytes` of the front datagram; once all of it is taken, the next one is the
// front.
void vesk_datagram_batch_take(BIO* batch, size_t bytes);
// Gated: the session's next read gets the first `bytes` of the front datagram as a datagram of
// its own, and they are taken.
void vesk_datagram_batch_pass(BIO* batch, size_t bytes);
