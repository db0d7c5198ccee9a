// Ownership of C library objects and descriptors. Every owner in the tree holds its cJSON tree,
// BIO, key, curl handle, protobuf-c message, malloc'd buffer or file descriptor through one of
// these, so each is released exactly once on every path out of a function.
#pragma once

#include <cjson/cJSON.h>
#include <curl/curl.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <protobuf-c/protobuf-c.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <utility>

namespace vesk {

// A deleter that calls the C library's own release function; a null pointer is never passed.
template <auto Release>
struct fn_deleter {
  template <typename T>
  void operator()(T* object) const noexcept {
    if (object != nullptr) Release(object);
  }
};

template <typename T, auto Release>
using fn_unique_ptr = std::unique_ptr<T, fn_deleter<Release>>;

namespace detail {
inline void free_memory(void* memory) noexcept { std::free(memory); }
inline void free_curl_memory(char* memory) noexcept { curl_free(memory); }
inline void free_pbc_message(ProtobufCMessage* message) noexcept {
  protobuf_c_message_free_unpacked(message, nullptr);
}
inline void close_file(FILE* file) noexcept { std::fclose(file); }
inline void free_x509_stack(STACK_OF(X509) * stack) noexcept { sk_X509_pop_free(stack, X509_free); }
}  // namespace detail

using cjson_ptr = fn_unique_ptr<cJSON, cJSON_Delete>;
using bio_ptr = fn_unique_ptr<BIO, BIO_free_all>;
using evp_pkey_ptr = fn_unique_ptr<EVP_PKEY, EVP_PKEY_free>;
using evp_pkey_ctx_ptr = fn_unique_ptr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using x509_ptr = fn_unique_ptr<X509, X509_free>;
// A stack of certificates together with the certificates on it.
using x509_stack_ptr = fn_unique_ptr<STACK_OF(X509), detail::free_x509_stack>;
using pkcs12_ptr = fn_unique_ptr<PKCS12, PKCS12_free>;
using ssl_ctx_ptr = fn_unique_ptr<SSL_CTX, SSL_CTX_free>;
using ssl_ptr = fn_unique_ptr<SSL, SSL_free>;
using curl_easy_ptr = fn_unique_ptr<CURL, curl_easy_cleanup>;
using curl_slist_ptr = fn_unique_ptr<curl_slist, curl_slist_free_all>;
using curl_url_ptr = fn_unique_ptr<CURLU, curl_url_cleanup>;
// Text that libcurl allocated (escaped strings, URL parts).
using curl_text_ptr = fn_unique_ptr<char, detail::free_curl_memory>;
// A stdio stream, closed without a look at the result: where a write must be confirmed, the
// owner calls fclose itself on release().
using file_ptr = fn_unique_ptr<FILE, detail::close_file>;
// Memory from malloc, strdup, cJSON_Print and the like.
template <typename T = char>
using malloc_ptr = fn_unique_ptr<T, detail::free_memory>;

// A message unpacked by protobuf-c with the default allocator; the typed form keeps its type.
template <typename Message>
struct pbc_deleter {
  void operator()(Message* message) const noexcept {
    if (message != nullptr) {
      protobuf_c_message_free_unpacked(reinterpret_cast<ProtobufCMessage*>(message), nullptr);
    }
  }
};
template <typename Message = ProtobufCMessage>
using pbc_ptr = std::unique_ptr<Message, pbc_deleter<Message>>;

// A file descriptor, closed on destruction. -1 holds nothing.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return valid(); }
  // Gives the descriptor up without closing it.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes what is held (if anything) and takes fd.
  void reset(int fd = -1) noexcept {
    int old = std::exchange(fd_, fd);
    if (old >= 0) ::close(old);
  }
  // Closes now and gives close's result, for writers that must know the data reached the file.
  // Holds nothing afterwards; 0 when nothing was held.
  int close() noexcept {
    int old = release();
    return old >= 0 ? ::close(old) : 0;
  }

 private:
  int fd_ = -1;
};

}  // namespace vesk
