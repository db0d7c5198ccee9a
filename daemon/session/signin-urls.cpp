/*
 * Assembles the request URLs, and for a password sign-in the POST body, by joining text onto
 * `base`; nothing here sends a request or keeps state between calls. Values pass through
 * signin_escape, which turns null or empty text into an empty value, while the token and, in all
 * but the registration-code URL, the redirect URI are inserted unchanged. Functions with a `url`
 * or `body` pointer overwrite the target string, so a caller can reuse it for the next request.
 */
#include "signin-urls.h"

#include <cstring>
#include <vector>

#include "session-log-modules.h"
#include "vesk-curl.h"

static log_desc* const ld = &ld_unauth;

namespace {

const char* text_or_empty(const char* text) { return text != nullptr ? text : ""; }

// A null text measures as length 0 and yields an empty value, so the parameter name still appears
// in the URL, as in "&ws=".
std::string escaped(const char* text) {
  return signin_escape(text, std::strlen(text_or_empty(text)));
}

// Without a code the whole parameter is left out, not sent empty as "&ws=" would be.
std::string mfa_part(const char* mfa_code) {
  if (mfa_code == nullptr || mfa_code[0] == '\0') return {};
  return "&mfa_code=" + escaped(mfa_code);
}

}  // namespace

std::string signin_escape(const char* text, size_t length) {
  if (text == nullptr || length == 0) return {};
  // Every byte may become three; the whole value is encoded, however long it is.
  std::vector<char> out(3 * length + 1, '\0');
  // The result is cut to this count, so the unused rest of the buffer never reaches the URL: "a b"
  // reserves 10 bytes and gives the 5 characters "a%20b".
  int written = 0;
  url_escape(text, static_cast<int>(length), out.data(), &written);
  return std::string(out.data(), static_cast<size_t>(written));
}

// The part brings its own leading '&', so it can only follow a first parameter.
std::string signin_account_part(uint32_t account_id) {
  return account_id != 0 ? "&account_id=" + std::to_string(account_id) : std::string();
}

int vesk_unauth_registration_code_get_auth_addr(const std::string& base, const char* reg_code,
                                                const char* redirect_uri, bool headless,
                                                std::string* url) {
  *url = base + "/register_device?reg_code=" + escaped(reg_code) +
         (headless ? "&interactive=false" : "") + "&redirect_uri=" + escaped(redirect_uri);
  return 0;
}

void vesk_unauth_send_sms_code_get_auth_addr(const std::string& base, const char* ws,
                                             uint32_t account_id, const char* token,
                                             const char* redirect_uri, std::string* url) {
  *url = base + "/login?redirect_uri=" + text_or_empty(redirect_uri) +
         signin_account_part(account_id) + "&ws=" + escaped(ws) + "&state=" + text_or_empty(token) +
         "&sendSMS=true&resendSMS=false&interactive=false";
}

int vesk_unauth_get_auth_addr(const std::string& base, const char* token, const char* ws,
                              uint32_t account_id, const char* user, const char* redirect_uri,
                              const char* mfa_code, int registration_code, bool headless,
                              std::string* url) {
  (void)user;  // the identity service takes the user from the token
  const std::string account = signin_account_part(account_id);
  if (token != nullptr && token[0] != '\0') {
    VLOG_I(ld, "Connecting with token");
    // Codes 8 and 9 ask for the certificate URL and 11 for the posture URL; both return 0 and
    // leave out the MFA code. Any other code with a token falls through to the plain login and
    // returns 1.
    const bool certificate = registration_code == 8 || registration_code == 9;
    if (certificate || registration_code == 11) {
      *url = base + "/login?interactive=false&" +
             (certificate ? "device_cert=true" : "device_posture=true") + account +
             "&ws=" + escaped(ws) + "&state=" + token +
             "&redirect_uri=" + text_or_empty(redirect_uri);
      return 0;
    }
    *url = base + "/login?interactive=false" + account + "&ws=" + escaped(ws) + "&state=" + token +
           "&redirect_uri=" + text_or_empty(redirect_uri) + mfa_part(mfa_code);
    return 1;
  }
  // Every call without a token ends here whatever `headless` and the registration code say; the
  // flag only decides about the log line, and the URL has no "state=".
  if (headless) VLOG_I(ld, "Connecting with account (headless)");
  *url = base + "/login?interactive=false&headless=true" + account + "&ws=" + escaped(ws) +
         "&redirect_uri=" + text_or_empty(redirect_uri) + mfa_part(mfa_code);
  return 1;
}

std::string vesk_unauth_browser_start_url(const std::string& base, const char* ws,
                                          uint32_t account_id, const char* redirect_uri) {
  // Without a workspace the account id is dropped as well, since the email page's URL takes only
  // the redirect URI.
  if (ws != nullptr && ws[0] != '\0') {
    VLOG_I(ld, "Connecting browser initial (with account)");
    return base + "/login?ws=" + escaped(ws) + signin_account_part(account_id) +
           "&redirect_uri=" + text_or_empty(redirect_uri);
  }
  VLOG_I(ld, "Connecting browser initial (no account)");
  return base + "/login/email?redirect_uri=" + text_or_empty(redirect_uri);
}

// The three checks come before the first assignment, so on false `*body` and `*url` keep what they
// held. Escaping keeps a value inside its own field: the password "a&b" travels as "&p=a%26b" and
// cannot start a new parameter.
bool vesk_unauth_login_with_password(const std::string& base, const char* ws, uint32_t account_id,
                                     const char* user, const char* password,
                                     const char* redirect_uri, const char* mfa_code,
                                     std::string* body, std::string* url) {
  if (password == nullptr || password[0] == '\0') {
    VLOG_E(ld, "password is missing");
    return false;
  }
  if (ws == nullptr || ws[0] == '\0') {
    VLOG_E(ld, "account is missing");
    return false;
  }
  if (user == nullptr || user[0] == '\0') {
    VLOG_E(ld, "user is missing");
    return false;
  }
  *url = base + "/login_pwd";
  *body = "interactive=false" + signin_account_part(account_id) + "&ws=" + escaped(ws) +
          "&u=" + escaped(user) + "&p=" + escaped(password) +
          "&redirect_uri=" + text_or_empty(redirect_uri) + mfa_part(mfa_code);
  return true;
}
