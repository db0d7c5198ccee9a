/*
 * Turns an imported PKCS#12 file into one without a password and later picks the certificate file
 * to present. vesk_convert_certificate decrypts the input in memory, packs key, certificate and
 * chain again and hands the bytes to the atomic writer. vesk_cert_ensure_device_cert_dir prepares
 * the directory that get_device_certificate_file scans, so it has to run before a file can be
 * placed there. Since the stored key has no password, ownership and mode are its protection, and
 * the scan puts each .p12 candidate through check_device_certificate_permission. The 0400 mode
 * written on conversion is the one that check demands.
 */
#include "device-cert.h"

#include <dirent.h>
#include <grp.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform-paths.h"
#include "utils/base/vesk_atomic_file.h"
#include "utils/base/vesk_file_utils.h"
#include "utils/base/vesk_text.h"
#include "vesk-cred.h"
#include "vesk-unique.h"
#include "vesk_cert.h"

static log_desc* const ld = &veskcert_log_desc;

namespace {

constexpr char kCertDirName[] = "client_cert";
constexpr size_t kCertDirMax = 4096;

// The DER bytes of a PKCS#12 structure, wiped and freed together: they hold the key in clear.
struct Der {
  unsigned char* data = nullptr;
  int len = 0;
  ~Der() {
    if (data != nullptr) OPENSSL_clear_free(data, static_cast<size_t>(len));
  }
};

// Returns an empty string when the id has no entry or the lookup fails, and the caller then logs
// the number instead. The entry's texts point into buf, so the name is copied out before buf goes
// away.
std::string user_name(uid_t uid) {
  std::vector<char> buf(16384);
  struct passwd entry {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    return found->pw_name;
  }
  return std::string();
}

std::string group_name(gid_t gid) {
  std::vector<char> buf(16384);
  struct group entry {};
  struct group* found = nullptr;
  if (::getgrgid_r(gid, &entry, buf.data(), buf.size(), &found) == 0 && found != nullptr) {
    return found->gr_name;
  }
  return std::string();
}

}  // namespace

int vesk_convert_certificate(const char* in_path, const char* password, const char* out_path) {
  if (in_path == nullptr || out_path == nullptr) return -1;
  vesk::pkcs12_ptr p12(vesk_cert_read_pkcs12(in_path));
  if (!p12) return -1;
  // An empty password is written either as no password or as an empty one; both are tried.
  const char* pass = password;
  bool mac_ok = false;
  if (pass == nullptr || pass[0] == '\0') {
    mac_ok = PKCS12_verify_mac(p12.get(), nullptr, 0) == 1;
    // Keeps whichever form matched, because the parse below must use the same one. If the null
    // form failed, the empty string is tried next; a non-empty password skips this block and gets
    // a single check.
    pass = mac_ok ? nullptr : "";
  }
  if (!mac_ok) mac_ok = PKCS12_verify_mac(p12.get(), pass, -1) == 1;
  if (!mac_ok) {
    VLOG_E(ld, "PKCS12 password doesn't match");
    ERR_clear_error();
    return -1;
  }
  EVP_PKEY* raw_key = nullptr;
  X509* raw_cert = nullptr;
  STACK_OF(X509)* raw_chain = nullptr;
  // Cleared so that the number logged on failure cannot be left over from an earlier call.
  errno = 0;
  if (PKCS12_parse(p12.get(), pass, &raw_key, &raw_cert, &raw_chain) != 1) {
    VLOG_E(ld, "Error parsing PKCS#12 file (%d)", errno);
    ERR_clear_error();
    return -1;
  }
  // The three results are separate allocations that the caller must free; owning them here covers
  // each later return.
  vesk::evp_pkey_ptr key(raw_key);
  vesk::x509_ptr cert(raw_cert);
  vesk::x509_stack_ptr chain(raw_chain);

  const unsigned char* alias_bytes = cert ? X509_alias_get0(cert.get(), nullptr) : nullptr;
  // The friendly name is carried over to the new file. The bytes belong to the certificate, so
  // they are copied, and a file without a certificate or a name gives an empty alias.
  std::string alias = alias_bytes != nullptr ? reinterpret_cast<const char*>(alias_bytes) : "";
  VLOG_D(ld, "alias: %s", alias.c_str());

  // No password, the library's default algorithms, iteration counts and MAC.
  vesk::pkcs12_ptr out(PKCS12_create(nullptr, alias.empty() ? nullptr : alias.c_str(), key.get(),
                                     cert.get(), chain.get(), 0, 0, 0, 0, 0));
  Der der;
  // With data null, OpenSSL allocates the buffer itself and stores its address there; Der then
  // wipes and frees it on each way out.
  if (out) der.len = i2d_PKCS12(out.get(), &der.data);
  if (!out || der.len <= 0 || der.data == nullptr) {
    VLOG_E(ld, "Error opening (output) file: %s", out_path);
    ERR_clear_error();
    return -1;
  }
  // Written whole into a private directory beside the target, given its final mode and renamed
  // over the target: the key is never readable by others, nor ever a partial file.
  int rc = atomic_write_file(out_path, der.data, static_cast<uint64_t>(der.len), 0400);
  if (rc != 0) {
    VLOG_E(ld, "Error opening (output) file: %s", out_path);
    VLOG_E(ld, "Failed writing '%s': %s", out_path, atomic_write_error_text(out_path, rc).c_str());
    return -1;
  }
  return 0;
}

int vesk_cert_ensure_device_cert_dir(char* buffer, size_t size) {
  const char* data_dir = vesk_cred_data_dir();
  if (buffer == nullptr || data_dir[0] == '\0') {
    VLOG_E(ld, "Failed to resolve opt vesk dir for device certificate");
    return -EINVAL;
  }
  int n = std::snprintf(buffer, size, "%s/%s", data_dir, kCertDirName);
  if (n < 0 || static_cast<size_t>(n) >= size) {
    VLOG_E(ld, "Failed to resolve opt vesk dir for device certificate");
    return -EINVAL;
  }
  // The parent comes first, since the certificate directory is created inside it. Others may pass
  // through the parent but are kept out of the inner directory.
  int rc = ensure_dir(data_dir, 0755);
  if (rc != 0) {
    VLOG_E(ld, "Failed to prepare opt vesk dir, errno=%d", -rc);
    return rc;
  }
  rc = ensure_dir(buffer, 0770);
  if (rc != 0) {
    VLOG_E(ld, "Failed to prepare device certificate dir \"%s\", errno=%d", buffer, -rc);
    return rc;
  }
  return 0;
}

bool check_device_certificate_permission(const char* path) {
  struct stat st {};
  if (::stat(path, &st) != 0) {
    VLOG_W(ld, "failed to read stat from file: %s", path);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    VLOG_W(ld, "Not a regular file: %s", path);
    return false;
  }
  if (st.st_uid != 0) {
    std::string owner = user_name(st.st_uid);
    if (!owner.empty()) {
      VLOG_W(ld, "file [%s] Bad User: [%s] expected [root]", path, owner.c_str());
    } else {
      VLOG_W(ld, "file [%s] Bad User: (%d) expected (0)", path, static_cast<int>(st.st_uid));
    }
    return false;
  }
  // Group root passes without a lookup. Otherwise the group is compared by name, as its number
  // differs between systems; an id without a name yields an empty string, which does not match and
  // is refused.
  if (st.st_gid != 0) {
    std::string group = group_name(st.st_gid);
    if (group != kClientGroupName) {
      if (!group.empty()) {
        VLOG_W(ld, "file [%s] Bad Group: [%s] expected [%s]", path, group.c_str(),
               kClientGroupName);
      } else {
        VLOG_W(ld, "file [%s] Bad Group: id:[%d] expected [%s]", path, static_cast<int>(st.st_gid),
               kClientGroupName);
      }
      return false;
    }
  }
  // The exact comparison below would refuse this case too; testing it first gives the log a more
  // precise reason.
  if ((st.st_mode & S_IRUSR) == 0) {
    VLOG_W(ld, "file not readable by root: %s", path);
    return false;
  }
  // The match is exact, so tighter or looser modes fail alike: 0440 and 0600 are both refused.
  if ((st.st_mode & 0777) != 0400) {
    VLOG_W(ld, "bad file permission (needed 400 r--------) file: %s", path);
    return false;
  }
  return true;
}

int get_device_certificate_file(char* out, size_t size) {
  if (out == nullptr || size == 0) return -1;
  // Leaves an empty path in the buffer on each failure that follows.
  std::memset(out, 0, size);
  char dir[kCertDirMax];
  int n = std::snprintf(dir, sizeof(dir), "%s/%s", vesk_cred_data_dir(), kCertDirName);
  if (n < 0 || static_cast<size_t>(n) >= sizeof(dir)) {
    VLOG_E(ld, "Failed to resolve device certificate directory");
    return -1;
  }
  dirent** names = nullptr;
  int count = ::scandir(dir, &names, nullptr, alphasort);
  if (count < 0) {
    VLOG_E(ld, "scandir failed");
    VLOG_W(ld, "No device certificate (p12 file) was found at: %s", dir);
    return -1;
  }
  // scandir allocates the array and each entry separately, so both levels need an owner. The array
  // must outlive the loop that takes over its entries.
  vesk::malloc_ptr<dirent*> list(names);
  std::vector<vesk::malloc_ptr<dirent>> entries;
  entries.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) entries.emplace_back(names[i]);

  // Walks the sorted names backwards, so the last acceptable one wins: with a.p12 and b.p12, b.p12
  // is tried first and a.p12 only if b.p12 is refused.
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    const char* name = (*it)->d_name;
    const char* extension = get_file_extension(name);
    VLOG_V(ld, "filename: %s, extension: %s", name, extension);
    // The comparison is case-sensitive, so a name ending in .P12 is passed over.
    if (std::strcmp(extension, ".p12") != 0) continue;
    std::string path = std::string(dir) + "/" + name;
    if (!check_device_certificate_permission(path.c_str())) continue;
    // A path cut to the buffer would name another file.
    if (path.size() >= size) {
      VLOG_W(ld, "Certificate path does not fit the buffer: %s", path.c_str());
      continue;
    }
    copy_bounded(out, size, path.data(), path.size());
    VLOG_I(ld, "Certificate found: %s", path.c_str());
    return 0;
  }
  VLOG_W(ld, "No device certificate (p12 file) was found at: %s", dir);
  return -1;
}
