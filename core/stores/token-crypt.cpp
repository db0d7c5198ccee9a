/*
 * Keeps a credential's token on disk, encrypted with AES-256-GCM under one key per installation,
 * and reads it back. Writing runs from a length check through get_installation_key and seal to
 * vesk_save_token, which stores the same bytes for the named credential and for the latest one.
 * Reading runs through read_token_file to token_file_open, which tries the current layout and then
 * the earlier CBC one. The key is the one piece of changing state that calls share: it is loaded
 * or created on first use under a mutex, then copied into a Secret of the caller that is wiped on
 * return. vesk_seal_token and vesk_open_token do the same work on buffers and write no token file.
 */
#include "token-crypt.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "store-build-config.h"
#include "store-log-modules.h"
#include "store-notes.h"
#include "utils/base/vesk_atomic_file.h"
#include "vesk-cred.h"
#include "vesk-unique.h"
#include "vesk_machine_id.h"

static log_desc* const ld = &ld_sslutils;

namespace {

// What a token file that cannot be opened counts as; a Connect that names its credential
// removes the pair, and the user signs in again.
constexpr char kUnreadable[] = "damaged, or sealed under a token key that was replaced";
constexpr char kNoStoredToken[] =
    "its credential has no stored token, and the file is left as it is";

using cipher_ctx_ptr = vesk::fn_unique_ptr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;

constexpr size_t kKeySize = kTokenKeySize;
// CBC padding takes at least one byte, so a file of this size holds at most 4095 bytes of text;
// open_legacy still checks the result against kTokenTextMax.
constexpr size_t kLegacyFileMax = 4096;
constexpr size_t kLegacyBlock = 16;
// Offset of the ciphertext: the version byte, then the nonce. With a 12-byte nonce that is 13.
constexpr size_t kHeaderSize = 1 + kTokenNonceSize;

// Key material wiped when it leaves scope.
struct Secret {
  uint8_t bytes[kKeySize] = {};
  ~Secret() { OPENSSL_cleanse(bytes, sizeof(bytes)); }
};

// One per process. key.bytes counts as the key only while loaded is true; after a failure it is
// wiped and loaded stays false.
struct InstallationKey {
  std::mutex lock;  // guards loaded and key
  bool loaded = false;
  Secret key;
};

// A function-local static is built on first use, and the language makes that safe when several
// threads arrive at once.
InstallationKey& installation_key() {
  static InstallationKey instance;
  return instance;
}

// 0 with the key, 1 when there is no file, -1 when the file is no usable key (wrong type,
// owner, mode or size), -2 when it cannot be read.
int read_key_file(const char* path, uint8_t* key) {
  vesk::UniqueFd fd(::open(path, O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  // O_NOFOLLOW makes open fail with ELOOP when the last part of the path is a symbolic link. That
  // counts as an unusable key (-1), which gets replaced, and not as a read error (-2), which
  // leaves the file alone.
  if (!fd) return errno == ENOENT ? 1 : (errno == ELOOP ? -1 : -2);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return -2;
  // The checks run on the open descriptor, so they describe the very file that is read below. Any
  // group or other permission bit disqualifies it: mode 0644 & 077 is 044, so such a key is
  // refused, while 0600 passes.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0 ||
      st.st_size != static_cast<off_t>(kKeySize)) {
    return -1;
  }
  size_t have = 0;
  while (have < kKeySize) {
    ssize_t n = ::read(fd.get(), key + have, kKeySize - have);
    if (n < 0 && errno == EINTR) continue;
    // An end of file before kKeySize bytes means the file shrank after the size check, and a
    // partial key must not be used.
    if (n <= 0) return -2;
    have += static_cast<size_t>(n);
  }
  return 0;
}

bool fsync_dir(const char* dir) {
  vesk::UniqueFd fd(::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  return fd && ::fsync(fd.get()) == 0;
}

// Makes the key file unless another process made it first, in which case that key is taken:
// the new key is written whole under a temporary name and linked to the final name, which
// fails when the name exists.
int create_key_file(const char* path, uint8_t* key) {
  const char* dir = vesk_cred_data_dir();
  struct stat st {};
  // EEXIST from mkdir is fine: another process made the folder between the two calls.
  if (::stat(dir, &st) != 0 && ::mkdir(dir, 0775) != 0 && errno != EEXIST) {
    VLOG_E(ld, "Failed creating token key directory \"%s\", errno=%d", dir, errno);
    return -1;
  }
  if (RAND_bytes(key, static_cast<int>(kKeySize)) != 1) {
    ERR_clear_error();
    VLOG_E(ld, "No random source for the token key");
    return -1;
  }
  // The process id keeps two processes that start together from writing the same temporary file,
  // for example vesk_token.key.1234.new.
  std::string temp = std::string(path) + "." + std::to_string(::getpid()) + ".new";
  int rc = atomic_write_file(temp.c_str(), key, kKeySize, 0600);
  if (rc != 0) {
    VLOG_E(ld, "Failed writing secret file to '%s': %s", temp.c_str(),
           atomic_write_error_text(temp.c_str(), rc).c_str());
    return -1;
  }
  int linked = ::link(temp.c_str(), path);
  // Saved at once, because the unlink that follows may overwrite errno.
  int link_errno = errno;
  ::unlink(temp.c_str());
  // Another process won the race. Its key replaces the random one in the buffer, so both processes
  // seal under the same key; keeping our own would make our tokens unreadable to the other.
  if (linked != 0 && link_errno == EEXIST) return read_key_file(path, key) == 0 ? 0 : -1;
  if (linked != 0) {
    VLOG_E(ld, "Failed creating token key file '%s', errno=%d", path, link_errno);
    return -1;
  }
  // Syncs the folder so that the new name, and not just the file's content, reaches the disk.
  fsync_dir(dir);
  VLOG_I(ld, "Created token key file %s", path);
  return 0;
}

// The installation's key, loaded or made once per process; a failure is retried next time.
bool get_installation_key(uint8_t* out) {
  InstallationKey& k = installation_key();
  // Held across the file work too, so threads that need the key at the same moment wait for one
  // load instead of each making a key.
  std::lock_guard<std::mutex> guard(k.lock);
  if (!k.loaded) {
    const char* path = vesk_token_key_path();
    int rc = read_key_file(path, k.key.bytes);
    // Only a missing file leads straight to a new key. A read error (-2) fails the call instead,
    // since the key on disk may still be good and replacing it would lose the tokens sealed under
    // it.
    if (rc == 1) rc = create_key_file(path, k.key.bytes);
    if (rc == -1) {
      // A key that others could read or change protects nothing: tokens under it are dropped
      // (their users sign in again) and a fresh key takes its place.
      VLOG_W(ld,
             "Token key file %s is not a private key of this installation; replacing it (tokens "
             "sealed under it can no longer be read: their users sign in again)",
             path);
      ::unlink(path);
      rc = create_key_file(path, k.key.bytes);
    }
    if (rc != 0) {
      VLOG_E(ld, "Token key unavailable (%s)", path);
      // A failed attempt may have left part of a key or an unused random one in the shared buffer.
      OPENSSL_cleanse(k.key.bytes, kKeySize);
      return false;
    }
    k.loaded = true;
  }
  // Callers get a copy, so they can use the key after the lock is released.
  std::memcpy(out, k.key.bytes, kKeySize);
  return true;
}

// version, nonce, ciphertext, tag; the version byte is the additional data.
bool seal(const uint8_t* key, const char* text, size_t len, uint8_t* file, size_t* file_len) {
  // The file buffer needs room for the text plus header and tag: with a 12-byte nonce and a
  // 16-byte tag, len + 29 bytes.
  file[0] = kTokenFileVersion;
  // GCM breaks down when a nonce repeats under one key, so each call draws a new one; sealing the
  // same token twice therefore gives different files.
  if (RAND_bytes(file + 1, static_cast<int>(kTokenNonceSize)) != 1) {
    ERR_clear_error();
    VLOG_E(ld, "No random source for the token nonce");
    return false;
  }
  cipher_ctx_ptr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) {
    VLOG_E(ld, "failed (new)");
    return false;
  }
  int out_len = 0;
  int final_len = 0;
  uint8_t* body = file + kHeaderSize;
  // The order is fixed by GCM: key and nonce, then the version byte as additional data (a null
  // output pointer marks it as such), then the text, and the tag last, as it exists only after the
  // final step. No nonce length is set because 12 bytes is OpenSSL's default for GCM.
  bool ok = EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, file + 1) == 1 &&
            EVP_EncryptUpdate(ctx.get(), nullptr, &out_len, file, 1) == 1 &&
            EVP_EncryptUpdate(ctx.get(), body, &out_len, reinterpret_cast<const uint8_t*>(text),
                              static_cast<int>(len)) == 1 &&
            EVP_EncryptFinal_ex(ctx.get(), body + out_len, &final_len) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTokenTagSize),
                                body + out_len + final_len) == 1;
  // Empties this thread's OpenSSL error queue, so that later OpenSSL calls do not find stale
  // entries.
  ERR_clear_error();
  if (!ok) {
    VLOG_E(ld, "Failed to encrypt token");
    return false;
  }
  *file_len = kHeaderSize + static_cast<size_t>(out_len + final_len) + kTokenTagSize;
  return true;
}

// Decrypts a file of the current layout; false when it is none or fails authentication.
bool open_sealed(const uint8_t* key, const uint8_t* file, size_t len, char* out, size_t* out_len) {
  // The shortest file accepted has one byte of text: 13 + 16 + 1 = 30 bytes. The check also keeps
  // the subtraction below from wrapping around.
  if (len < kHeaderSize + kTokenTagSize + 1 || file[0] != kTokenFileVersion) return false;
  size_t body_len = len - kHeaderSize - kTokenTagSize;
  // Decryption writes straight into out, so the length has to be bounded first; callers provide
  // more than kTokenTextMax bytes.
  if (body_len > kTokenTextMax) return false;
  cipher_ctx_ptr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return false;
  int n = 0;
  int final_len = 0;
  // A writable copy, because EVP_CIPHER_CTX_ctrl takes a non-const pointer and file is const.
  uint8_t tag[kTokenTagSize];
  std::memcpy(tag, file + len - kTokenTagSize, kTokenTagSize);
  // The tag must be set before the final step, which is where it is compared. Until that step
  // succeeds, the bytes in out are not authenticated.
  bool ok = EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, file + 1) == 1 &&
            EVP_DecryptUpdate(ctx.get(), nullptr, &n, file, 1) == 1 &&
            EVP_DecryptUpdate(ctx.get(), reinterpret_cast<uint8_t*>(out), &n, file + kHeaderSize,
                              static_cast<int>(body_len)) == 1 &&
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTokenTagSize),
                                tag) == 1 &&
            EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<uint8_t*>(out) + n, &final_len) == 1;
  ERR_clear_error();
  if (!ok) {
    // Removes the plaintext that the update step had already written before authentication failed.
    OPENSSL_cleanse(out, body_len);
    return false;
  }
  *out_len = static_cast<size_t>(n) + static_cast<size_t>(final_len);
  return true;
}

// The earlier layout: raw AES-256-CBC ciphertext under the first 32 bytes of the machine
// identity and the fixed initialisation vector. Such a file has no integrity check, so what it
// yields counts only when it reads as token text (printable ASCII): random bytes that happen to
// end in valid padding are not taken for a token.
bool open_legacy(const uint8_t* file, size_t len, char* out, size_t* out_len, const char* path) {
  // CBC output is always whole blocks and never empty, so any other length cannot be this layout
  // and is turned away before the machine identity is fetched.
  if (len == 0 || len > kLegacyFileMax || len % kLegacyBlock != 0) return false;
  char identity[kMachineUuidSize] = {};
  if (get_machine_uuid(ld, identity, sizeof(identity)) != 0) {
    VLOG_E(ld, "Failed reading the machine identity: token file \"%s\" cannot be read", path);
    return false;
  }
  Secret key;
  std::memcpy(key.bytes, identity, kKeySize);
  OPENSSL_cleanse(identity, sizeof(identity));
  cipher_ctx_ptr ctx(EVP_CIPHER_CTX_new());
  if (!ctx) {
    VLOG_E(ld, "failed (new)");
    return false;
  }
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.bytes,
                         vesk::store_config::kLegacyTokenIv) != 1) {
    ERR_clear_error();
    VLOG_E(ld, "failed to init");
    return false;
  }
  // Decryption may write up to one block more than it is given before the padding is removed.
  uint8_t plain[kLegacyFileMax + kLegacyBlock];
  int n = 0;
  int final_len = 0;
  if (EVP_DecryptUpdate(ctx.get(), plain, &n, file, static_cast<int>(len)) != 1) {
    ERR_clear_error();
    VLOG_E(ld, "failed (update)");
    return false;
  }
  bool ok = EVP_DecryptFinal_ex(ctx.get(), plain + n, &final_len) == 1;
  ERR_clear_error();
  // After a padding failure final_len has no meaning and counts as 0.
  size_t plain_len = static_cast<size_t>(n) + static_cast<size_t>(ok ? final_len : 0);
  // Accepts 0x20 to 0x7e and stops at the first other byte, so even a newline makes the result no
  // token.
  for (size_t i = 0; ok && i < plain_len; ++i) ok = plain[i] >= 0x20 && plain[i] < 0x7f;
  ok = ok && plain_len <= kTokenTextMax;
  if (ok) {
    // out is written only after every check has passed, and the whole work buffer is wiped on
    // success and failure alike.
    std::memcpy(out, plain, plain_len);
    *out_len = plain_len;
  } else {
    VLOG_E(ld, "failed decrypt");
  }
  OPENSSL_cleanse(plain, sizeof(plain));
  return ok;
}

// Reads at most kTokenFileMax bytes; 0 with the content, else a negated errno, or -EFBIG after
// logging a file that is larger.
int read_token_file(const char* path, uint8_t* data, size_t* len) {
  vesk::UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  // errno is read before the return destroys fd, whose close could change it.
  if (!fd) return -errno;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return -errno;
  if (!S_ISREG(st.st_mode)) return -EINVAL;
  // The size check gives an oversized file its own log line. The read loop is capped separately,
  // so a file that grows after this check still cannot overrun data.
  if (st.st_size > static_cast<off_t>(kTokenFileMax)) {
    VLOG_E(ld, "No enough space: %ld/%ld", static_cast<long>(st.st_size),
           static_cast<long>(kTokenFileMax));
    return -EFBIG;
  }
  size_t have = 0;
  while (have < kTokenFileMax) {
    ssize_t n = ::read(fd.get(), data + have, kTokenFileMax - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return -errno;
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  *len = have;
  return 0;
}

}  // namespace

// Seals under a key the caller supplies, without touching the installation key or the disk. An
// empty text is not refused here, but token_file_open does refuse an empty result.
bool token_file_seal(const uint8_t* key, const char* text, size_t len, uint8_t* file,
                     size_t* file_len) {
  if (key == nullptr || text == nullptr || file == nullptr || file_len == nullptr ||
      len > kTokenTextMax) {
    return false;
  }
  return seal(key, text, len, file, file_len);
}

bool token_file_open(const uint8_t* key, const uint8_t* file, size_t len, char* out,
                     size_t out_size, bool* earlier_layout) {
  // out must be larger than the longest token so that the terminating zero always fits: a text of
  // kTokenTextMax bytes puts it at index kTokenTextMax.
  if (key == nullptr || file == nullptr || out == nullptr || out_size <= kTokenTextMax) {
    return false;
  }
  size_t text_len = 0;
  bool legacy = false;
  bool ok = open_sealed(key, file, len, out, &text_len);
  // The first byte alone cannot decide the layout, since earlier files are raw ciphertext and may
  // happen to start with the version byte. Such a 32-byte file passes the length check of
  // open_sealed, fails its tag, and is then tried here. legacy becomes true only when this attempt
  // succeeds.
  if (!ok) ok = legacy = open_legacy(file, len, out, &text_len, "(token file)");
  // An earlier-layout file can decrypt to nothing but padding: one 16-byte block of padding gives
  // length 0, which is no token.
  if (ok && (text_len == 0 || text_len > kTokenTextMax)) {
    OPENSSL_cleanse(out, text_len);
    ok = false;
  }
  if (!ok) return false;
  out[text_len] = '\0';
  if (earlier_layout != nullptr) *earlier_layout = legacy;
  return true;
}

// The string is built once and lives as long as the process, so the returned pointer stays valid
// and must not be freed.
const char* vesk_token_key_path() {
  static const std::string path = std::string(vesk_cred_data_dir()) + "/vesk_token.key";
  return path.c_str();
}

// Writes bytes that are already sealed to the token path derived from cred_file_path, with mode
// 0660 so that the group can use the file; only the key file is limited to its owner. A path too
// long for the buffer is refused, not cut.
bool vesk_save_token(const char* cred_file_path, const uint8_t* data, size_t len) {
  char path[kCredTokenPathSize];
  if (!vesk_cred_token_path(cred_file_path, path, sizeof(path))) {
    VLOG_E(ld, "Credential token path is too long");
    return false;
  }
  // The token file of a damaged credential goes aside with it before a new one takes its name.
  if (vesk_cred_keep_aside_if_damaged(cred_file_path) != 0) return false;
  int rc = atomic_write_file(path, data, len, 0660);
  if (rc != 0) {
    VLOG_E(ld, "Failed writing secret file to '%s': %s", path,
           atomic_write_error_text(path, rc).c_str());
    return false;
  }
  return true;
}

bool vesk_encrypt_token(const char* token, const char* cred_file_path) {
  if (token == nullptr || cred_file_path == nullptr) return false;
  // Looks at most one byte past the limit, enough to tell that a token is too long without
  // scanning all of it.
  size_t len = strnlen(token, kTokenTextMax + 1);
  if (len > kTokenTextMax) {
    VLOG_E(ld, "no enough space");
    VLOG_E(ld, "Failed to encrypt token");
    return false;
  }
  Secret key;
  uint8_t file[kTokenFileMax];
  size_t file_len = 0;
  // Sealing finishes before any file is touched, so a missing key or a failed encryption leaves
  // the stored token in place.
  if (!get_installation_key(key.bytes) || !seal(key.bytes, token, len, file, &file_len)) {
    VLOG_E(ld, "Failed to encrypt token");
    return false;
  }
  if (!vesk_save_token(cred_file_path, file, file_len)) {
    VLOG_E(ld, "Failed saving token to file");
    return false;
  }
  // The same sealed bytes are stored again for the latest credential, so the two files are equal
  // and either one opens with the same key.
  if (!vesk_save_token(vesk_cred_latest_path(), file, file_len)) {
    VLOG_E(ld, "Failed saving token to latest cred file");
    return false;
  }
  return true;
}

bool vesk_decrypt_token(const char* cred_file_path, char* out, size_t out_size) {
  // The full kCredTokenSize is required even for a short token, because its length is unknown
  // until it is decrypted.
  if (cred_file_path == nullptr || out == nullptr || out_size < kCredTokenSize) return false;
  char path[kCredTokenPathSize];
  if (!vesk_cred_token_path(cred_file_path, path, sizeof(path))) {
    VLOG_E(ld, "Credential token path is too long");
    return false;
  }
  uint8_t file[kTokenFileMax];
  size_t len = 0;
  int rc = read_token_file(path, file, &len);
  // Two results are left out here: a missing file is an ordinary case, and read_token_file has
  // already logged an oversized one. Both still end in the general failure line below.
  if (rc != 0 && rc != -ENOENT && rc != -EFBIG) {
    VLOG_E(ld, "Failed reading file from path= \"%s\", errno=%s", path, std::strerror(-rc));
  }
  // An empty file was read without error but holds nothing to decrypt, so it is reported as
  // damaged rather than as a failed read.
  if (rc == 0 && len == 0) {
    store_note_damaged(ld, "Token file", path, "empty", kNoStoredToken, nullptr, 0);
    return false;
  }
  if (rc != 0) {
    VLOG_E(ld, "Failed reading token ");
    return false;
  }
  return vesk_decrypt_token_content(cred_file_path, file, len, out, out_size);
}

// Opens content that is already in memory. The credential path does not affect decryption; it
// names the token file in the log and is where a token from the earlier layout is written back.
bool vesk_decrypt_token_content(const char* cred_file_path, const uint8_t* file, size_t len,
                                char* out, size_t out_size) {
  if (cred_file_path == nullptr || file == nullptr || out == nullptr || out_size < kCredTokenSize) {
    return false;
  }
  char path[kCredTokenPathSize];
  if (!vesk_cred_token_path(cred_file_path, path, sizeof(path))) {
    VLOG_E(ld, "Credential token path is too long");
    return false;
  }
  Secret key;
  bool legacy = false;
  if (!get_installation_key(key.bytes)) return false;
  if (!token_file_open(key.bytes, file, len, out, out_size, &legacy)) {
    store_note_damaged(ld, "Token file", path, kUnreadable, kNoStoredToken, file, len);
    return false;
  }
  size_t text_len = std::strlen(out);
  // Moves the file to the current layout the first time it is read. An 18-character token goes
  // from a 32-byte CBC file to 1 + 12 + 18 + 16 = 47 bytes, and later reads succeed in open_sealed
  // without coming here.
  if (legacy) {
    uint8_t sealed[kTokenFileMax];
    size_t sealed_len = 0;
    if (seal(key.bytes, out, text_len, sealed, &sealed_len) &&
        vesk_save_token(cred_file_path, sealed, sealed_len)) {
      VLOG_I(ld, "Token file %s rewritten under the installation key", path);
    } else {
      // The token is already in out, so a failed rewrite does not fail the call: the caller gets
      // its token, and the next read tries the rewrite again.
      VLOG_E(ld, "Failed rewriting token file %s; it is read again next time", path);
    }
  }
  return true;
}

// Produces what vesk_encrypt_token would store but leaves the writing to the caller, whose buffer
// must hold up to kTokenFileMax bytes. The first call in a new installation still creates the key
// file.
bool vesk_seal_token(const char* token, uint8_t* file, size_t* file_len) {
  if (token == nullptr || file == nullptr || file_len == nullptr) return false;
  const size_t len = strnlen(token, kTokenTextMax + 1);
  Secret key;
  if (len > kTokenTextMax) VLOG_E(ld, "no enough space");
  // The length is tested first, so a token that is too long neither loads nor creates the key and
  // never reaches seal.
  if (len > kTokenTextMax || !get_installation_key(key.bytes) ||
      !seal(key.bytes, token, len, file, file_len)) {
    VLOG_E(ld, "Failed to encrypt token");
    return false;
  }
  return true;
}

// The in-memory counterpart of vesk_seal_token; name serves only to identify the source in the
// damage note. Content in the earlier layout opens as well, but is not rewritten here.
bool vesk_open_token(const char* name, const uint8_t* file, size_t len, char* out,
                     size_t out_size) {
  if (file == nullptr || out == nullptr || out_size < kCredTokenSize) return false;
  Secret key;
  bool legacy = false;
  if (!get_installation_key(key.bytes)) return false;
  // Empty content is caught before decryption so that the note can call it empty instead of
  // damaged.
  if (len == 0 || !token_file_open(key.bytes, file, len, out, out_size, &legacy)) {
    store_note_damaged(ld, "Token file", name, len == 0 ? "empty" : kUnreadable, kNoStoredToken,
                       file, len);
    return false;
  }
  return true;
}
