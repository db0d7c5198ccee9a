// The flat functions through which the client session steers a context once it exists: stop
// and reconnect requests, the tun descriptor, state names, a few getters of connection data
// and the notifiers that turn events of other components into daemon callbacks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

int vesk_stop(void* context);
int vesk_reconnect(void* context);
const char* vesk_get_state_str(void* context);
void vesk_set_local_tun_fd(void* context, int fd);

// 1 when the name did not fit (the buffer then holds the cut, terminated text), else 0.
int vesk_get_server_name(void* context, char* buffer, size_t size);
int vesk_get_num_dns_domains(void* context);
const char* vesk_get_dns_domain(void* context, int index);
void vesk_get_connection_info(void* context, uint8_t out[8]);

void vesk_on_unauth_login_via_browser(void* context);
void vesk_on_unauth_login_with_token(void* context);
void vesk_on_register_error(void* context, int32_t code);

using sha256_fn = void (*)(const uint8_t* data, size_t length, uint8_t out[32]);
std::string sha256_hex_upper(const char* text, size_t length, sha256_fn sha256);
// The user text with spaces and "@" made "_" when it is a short, safe name, else "opaque-" and
// the upper-case hex SHA-256 of the text. Throws std::invalid_argument without sha256 when the
// digest is needed.
std::string make_upload_identifier(const char* text, size_t length, sha256_fn sha256);

void print_start_session_info(void* context);
void print_end_session_info(void* context);
