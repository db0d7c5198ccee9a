// A byte container built from fixed chunks: appends never move bytes already written, so a
// response can be assembled from many small pieces and later spliced whole behind its header
// block without copying.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

#include "vesk-log.h"  // list_head
#include "vesk-unique.h"

struct buf_chain {
  list_head chunks;   // circular; an empty buffer's anchor points to itself
  uint64_t length;    // bytes stored
  uint64_t capacity;  // sum of the chunk capacities
};

// Smallest chunk; an append larger than this gets a chunk of exactly its size.
constexpr uint64_t BUF_CHAIN_MIN_CHUNK = 1024;

buf_chain* buf_chain_new();
void buf_chain_free(buf_chain* buf);
using buf_chain_ptr = vesk::fn_unique_ptr<buf_chain, buf_chain_free>;

// Copies the bytes to the end. Returns buf, or null when a new chunk could not be allocated
// (nothing is stored then).
buf_chain* buf_chain_append(buf_chain* buf, const void* data, size_t len);

// Formats into a 4096-byte scratch area and appends at most 4095 bytes of the result; a
// formatting error appends nothing (and answers null).
__attribute__((format(printf, 2, 3))) buf_chain* buf_chain_printf(buf_chain* buf, const char* fmt,
                                                                  ...);
buf_chain* buf_chain_vprintf(buf_chain* buf, const char* fmt, va_list ap)
    __attribute__((format(printf, 2, 0)));

// Copies up to len bytes from byte offset on; answers the number copied (0 past the end).
size_t buf_chain_read_at(const buf_chain* buf, void* dst, size_t len, uint64_t offset);

// Splices every chunk of src behind those of dst in constant time; src is left empty.
void buf_chain_move(buf_chain* dst, buf_chain* src);

// Chunk introspection for callers that send chunk by chunk (and for tests).
size_t buf_chain_chunk_count(const buf_chain* buf);
uint64_t buf_chain_chunk_capacity(const buf_chain* buf, size_t index);
