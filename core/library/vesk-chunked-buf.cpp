/*
 * Stores bytes in a circular doubly linked list of heap chunks, each holding its header and its
 * bytes in one allocation. Appending fills the last chunk or links a new one, reading walks from
 * the first, and moving relinks whole chunks without touching their bytes. The length and capacity
 * in the anchor are running totals that every change to the list has to keep in step. No lock is
 * taken, so threads sharing a buffer must order their calls themselves.
 */
#include "vesk-chunked-buf.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace {

// The link must stay the first member, because chunk_of casts a link straight to its chunk. used
// never exceeds capacity.
struct buf_chunk {
  list_head link;
  uint64_t capacity;
  uint64_t used;
  // the bytes follow the header in the same allocation
};
// 16 bytes of links and two 8-byte counters, which holds with 8-byte pointers; the data begins
// right after them.
static_assert(sizeof(buf_chunk) == 32, "chunk header layout");

uint8_t* chunk_data(buf_chunk* chunk) { return reinterpret_cast<uint8_t*>(chunk + 1); }
const uint8_t* chunk_data(const buf_chunk* chunk) {
  return reinterpret_cast<const uint8_t*>(chunk + 1);
}
buf_chunk* chunk_of(list_head* link) { return reinterpret_cast<buf_chunk*>(link); }
const buf_chunk* chunk_of(const list_head* link) {
  return reinterpret_cast<const buf_chunk*>(link);
}

void list_init(list_head* head) { head->next = head->prev = head; }

void list_add_tail(list_head* entry, list_head* head) {
  // The entry's own links are set first, since head->prev must still name the old tail until the
  // last line.
  entry->prev = head->prev;
  entry->next = head;
  head->prev->next = entry;
  head->prev = entry;
}

// A broken link is an internal fault (memory corruption), never something input can cause.
void list_del(list_head* entry) {
  VESK_ASSERT(entry->next->prev == entry && entry->prev->next == entry);
  entry->prev->next = entry->next;
  entry->next->prev = entry->prev;
  entry->next = entry->prev = nullptr;
}

}  // namespace

buf_chain* buf_chain_new() {
  auto* buf = static_cast<buf_chain*>(std::malloc(sizeof(buf_chain)));
  if (buf == nullptr) return nullptr;
  list_init(&buf->chunks);
  buf->length = 0;
  buf->capacity = 0;
  return buf;
}

void buf_chain_free(buf_chain* buf) {
  if (buf == nullptr) return;
  // The list is empty once the anchor points to itself. Each link is taken out before its chunk is
  // freed, as list_del still writes to it.
  while (buf->chunks.next != &buf->chunks) {
    list_head* link = buf->chunks.next;
    list_del(link);
    std::free(chunk_of(link));
  }
  std::free(buf);
}

buf_chain* buf_chain_append(buf_chain* buf, const void* data, size_t len) {
  if (len == 0) return buf;
  // With no chunks, prev is the anchor itself, which must not be read as a chunk.
  buf_chunk* last = buf->chunks.prev == &buf->chunks ? nullptr : chunk_of(buf->chunks.prev);
  // With 1000 of 1024 bytes used, appending 100 finds only 24 free and opens a new 1024-byte
  // chunk; the 24 stay unused. A piece of 3000 bytes gets a chunk of 3000.
  if (last == nullptr || last->capacity - last->used < len) {
    // A partly filled last chunk is not topped up: each piece stays contiguous.
    const uint64_t capacity = len > BUF_CHAIN_MIN_CHUNK ? len : BUF_CHAIN_MIN_CHUNK;
    auto* chunk = static_cast<buf_chunk*>(std::malloc(sizeof(buf_chunk) + capacity));
    // Nothing has been linked or counted yet, so the buffer is unchanged and still the caller's to
    // free. Overwriting the only pointer to it with this null would leak it.
    if (chunk == nullptr) return nullptr;
    chunk->capacity = capacity;
    chunk->used = 0;
    list_add_tail(&chunk->link, &buf->chunks);
    buf->capacity += capacity;
    last = chunk;
  }
  std::memcpy(chunk_data(last) + last->used, data, len);
  last->used += len;
  buf->length += len;
  return buf;
}

buf_chain* buf_chain_vprintf(buf_chain* buf, const char* fmt, va_list ap) {
  char scratch[4096];
  const int n = std::vsnprintf(scratch, sizeof(scratch), fmt, ap);
  if (n < 0) return nullptr;
  // vsnprintf answers the untruncated length: for 5000 characters the scratch area holds 4095 and
  // a terminator, so 4095 are appended. The terminator is never stored.
  const size_t len =
      static_cast<size_t>(n) < sizeof(scratch) ? static_cast<size_t>(n) : sizeof(scratch) - 1;
  return buf_chain_append(buf, scratch, len);
}

buf_chain* buf_chain_printf(buf_chain* buf, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  buf_chain* result = buf_chain_vprintf(buf, fmt, ap);
  va_end(ap);
  return result;
}

size_t buf_chain_read_at(const buf_chain* buf, void* dst, size_t len, uint64_t offset) {
  if (offset >= buf->length) return 0;
  auto* out = static_cast<uint8_t*>(dst);
  size_t copied = 0;
  for (const list_head* link = buf->chunks.next; link != &buf->chunks && copied < len;
       link = link->next) {
    const buf_chunk* chunk = chunk_of(link);
    // Skipping goes by the bytes used, not the capacity, so gaps at chunk ends do not count. With
    // chunks holding 1000 and 100 bytes, offset 1050 passes the first, becomes 50 and yields the
    // last 50 bytes.
    if (offset >= chunk->used) {
      offset -= chunk->used;
      continue;
    }
    const uint64_t avail = chunk->used - offset;
    const size_t take = avail < len - copied ? static_cast<size_t>(avail) : len - copied;
    std::memcpy(out + copied, chunk_data(chunk) + offset, take);
    copied += take;
    // Only the first chunk read starts in its middle; later ones are read from their beginning.
    offset = 0;
  }
  return copied;
}

void buf_chain_move(buf_chain* dst, buf_chain* src) {
  // An empty source has only its anchor to offer, which would end up linked into dst, and splicing
  // a buffer into itself would break its ring.
  if (src == dst || src->chunks.next == &src->chunks) return;
  list_head* first = src->chunks.next;
  list_head* last = src->chunks.prev;
  // The old tail of dst is needed by the first two steps, so dst's prev is replaced last.
  first->prev = dst->chunks.prev;
  dst->chunks.prev->next = first;
  last->next = &dst->chunks;
  dst->chunks.prev = last;
  dst->length += src->length;
  dst->capacity += src->capacity;
  // The chunks now belong to dst. Resetting the source keeps a later free of it from releasing
  // them a second time, and it can be filled again.
  list_init(&src->chunks);
  src->length = 0;
  src->capacity = 0;
}

size_t buf_chain_chunk_count(const buf_chain* buf) {
  size_t n = 0;
  for (const list_head* link = buf->chunks.next; link != &buf->chunks; link = link->next) ++n;
  return n;
}

// The index counts from 0. Past the end the answer is 0, which no chunk has, as the smallest holds
// 1024 bytes.
uint64_t buf_chain_chunk_capacity(const buf_chain* buf, size_t index) {
  for (const list_head* link = buf->chunks.next; link != &buf->chunks; link = link->next) {
    if (index-- == 0) return chunk_of(link)->capacity;
  }
  return 0;
}
