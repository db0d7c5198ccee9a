// Sign-in tokens at rest. A token lives beside its credential file in <credential path>.tk,
// encrypted with AES-256-GCM under a random key of this installation that only root can read
// (<data dir>/vesk_token.key, made on first use). A file holds a version byte, the 12-byte
// nonce, the ciphertext and the 16-byte tag; the version byte is authenticated as well.
// Files of the earlier layout (AES-256-CBC under a key taken from the machine identity) are
// read once and rewritten in the current one.
#pragma once

#include <cstddef>
#include <cstdint>

// The longest token text that is stored.
constexpr size_t kTokenTextMax = 4079;
constexpr uint8_t kTokenFileVersion = 1;
constexpr size_t kTokenNonceSize = 12;
constexpr size_t kTokenTagSize = 16;
constexpr size_t kTokenFileMax = 1 + kTokenNonceSize + kTokenTextMax + kTokenTagSize;

// Encrypts the token (its length by strlen) and writes it as the token file of the credential
// file, then as that of latest_cred.cfg; true only when both were written.
bool vesk_encrypt_token(const char* token, const char* cred_file_path);
// Writes <cred_file_path>.tk (mode 0660), moving a damaged credential file at cred_file_path
// aside first (vesk_cred_keep_aside).
bool vesk_save_token(const char* cred_file_path, const uint8_t* data, size_t len);
// Decrypts <cred_file_path>.tk into out (at least 4096 bytes), followed by a NUL.
bool vesk_decrypt_token(const char* cred_file_path, char* out, size_t out_size);
// The same over a token file's content its caller read already (from a descriptor it checked);
// cred_file_path names the file for the log and for the rewrite of an earlier layout.
bool vesk_decrypt_token_content(const char* cred_file_path, const uint8_t* file, size_t len,
                                char* out, size_t out_size);

// For writers that store the file themselves (a caller's folder): the current layout of the
// token under the installation key, and a file's content (either layout) opened with it, with
// nothing rewritten. name only names the file in the log (its path, for a damaged one).
bool vesk_seal_token(const char* token, uint8_t* file, size_t* file_len);
bool vesk_open_token(const char* name, const uint8_t* file, size_t len, char* out, size_t out_size);

// <data dir>/vesk_token.key.
const char* vesk_token_key_path();

constexpr size_t kTokenKeySize = 32;
// The layouts under a given key. Seal writes a file of the current layout (at most
// kTokenFileMax bytes) for a text of at most kTokenTextMax bytes. Open reads a file of the
// current or the earlier layout into out (at least kTokenTextMax + 1 bytes), followed by a NUL,
// and says which layout it was.
bool token_file_seal(const uint8_t* key, const char* text, size_t len, uint8_t* file,
                     size_t* file_len);
bool token_file_open(const uint8_t* key, const uint8_t* file, size_t len, char* out,
                     size_t out_size, bool* earlier_layout);
