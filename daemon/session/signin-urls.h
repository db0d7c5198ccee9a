// The identity service's sign-in endpoints as the login thread and the browser reach them.
// `base` is "https://" and the identity service host. Values that come from the user or the
// service (workspace, user, password, registration and MFA codes) are percent-encoded in full;
// the redirect URI is inserted as the endpoints expect it, and the token travels in `state=`
// (HTTPS only, never logged).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Percent-encodes every byte outside the unreserved set (RFC 3986).
std::string signin_escape(const char* text, size_t length);

// "&account_id=<id>" for a known account, else empty.
std::string signin_account_part(uint32_t account_id);

// <base>/register_device?reg_code=<code>[&interactive=false]&redirect_uri=<escaped redirect>
int vesk_unauth_registration_code_get_auth_addr(const std::string& base, const char* reg_code,
                                                const char* redirect_uri, bool headless,
                                                std::string* url);
// <base>/login?redirect_uri=<redirect><A>&ws=<ws>&state=<token>&sendSMS=true&resendSMS=false
// &interactive=false
void vesk_unauth_send_sms_code_get_auth_addr(const std::string& base, const char* ws,
                                             uint32_t account_id, const char* token,
                                             const char* redirect_uri, std::string* url);
// A sign-in with the stored token (or the headless start without one): 1 for a GET, 0 for a
// POST whose body is the registration data (codes 8, 9 and 11).
int vesk_unauth_get_auth_addr(const std::string& base, const char* token, const char* ws,
                              uint32_t account_id, const char* user, const char* redirect_uri,
                              const char* mfa_code, int registration_code, bool headless,
                              std::string* url);
// The browser's first page: with a workspace <base>/login?ws=..., else <base>/login/email.
std::string vesk_unauth_browser_start_url(const std::string& base, const char* ws,
                                          uint32_t account_id, const char* redirect_uri);
// The password sign-in: URL <base>/login_pwd and a POST body that carries the credentials, so
// the URL never does. False (nothing built) without a password, workspace or user.
bool vesk_unauth_login_with_password(const std::string& base, const char* ws, uint32_t account_id,
                                     const char* user, const char* password,
                                     const char* redirect_uri, const char* mfa_code,
                                     std::string* body, std::string* url);
