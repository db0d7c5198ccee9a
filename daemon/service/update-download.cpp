// Fetching a package and its signature into the daemon's update directory, and checking the
// signature against the package-signing key.
#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "platform-paths.h"
#include "service-log-modules.h"
#include "update-client-internal.h"
#include "update-client.h"
#include "vesk-curl.h"
#include "vesk-unique.h"

static log_desc* const ld = &ld_update_mngr;

using vesk::UniqueFd;

namespace {

constexpr char kUpdateDirName[] = "update";
constexpr char kSignatureSuffix[] = ".sig";
constexpr uint64_t kPackageMax = 512ull * 1024 * 1024;
constexpr uint64_t kSignatureMax = 8192;
constexpr long kConnectTimeoutS = 10;
constexpr int kMaxRedirects = 5;
// A package's name leaves room for the signature's suffix and a temporary file's.
constexpr size_t kNameMax = 240;
constexpr size_t kTempPathMax = 2055;
constexpr size_t kReadChunk = size_t{64} * 1024;

using md_ctx_ptr = vesk::fn_unique_ptr<EVP_MD_CTX, EVP_MD_CTX_free>;

// Held by a download for its whole run, so that a sweep never takes its partial files.
std::mutex g_download_lock;

// The installers' logs ("vesk_install_<version>_<time>_out.log" and "_err.log") outlive a sweep:
// they tell what became of an installation.
bool installer_log(const std::string& name) {
  const auto ends = [&name](const std::string& tail) {
    return name.size() >= tail.size() &&
           name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
  };
  return name.rfind("vesk_install_", 0) == 0 && (ends("_out.log") || ends("_err.log"));
}

// Where a transfer's body goes: appended to the descriptor, at most max bytes. The bodies of
// redirects are not the file.
struct download_sink {
  CURL* curl;
  int fd;
  uint64_t max;
  uint64_t written;
  bool too_big;
  bool write_failed;
};

size_t write_download(void* data, size_t size, size_t nmemb, void* userp) {
  auto* sink = static_cast<download_sink*>(userp);
  const size_t n = size * nmemb;
  long status = 0;
  curl_easy_getinfo(sink->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status >= 300 && status <= 399) return n;
  if (sink->written + n > sink->max) {
    sink->too_big = true;
    return 0;
  }
  const char* next = static_cast<const char*>(data);
  size_t left = n;
  while (left > 0) {
    const ssize_t put = ::write(sink->fd, next, left);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      sink->write_failed = true;
      return 0;
    }
    next += put;
    left -= static_cast<size_t>(put);
  }
  sink->written += n;
  return n;
}

long remaining_ms(std::chrono::steady_clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
      deadline - std::chrono::steady_clock::now());
  return left.count() > 0 ? static_cast<long>(left.count()) : 0;
}

// One GET into the sink over https; a redirect to another https URL is followed (each hop's
// host looked up exactly as written), any other redirect ends the transfer.
int transfer(const char* url, download_sink* sink) {
  const update_client_settings settings = update_client_get_settings();
  const auto deadline =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(settings.download_limit_ms);
  std::string current = url;
  for (int hop = 0;; ++hop) {
    if (!url_is_https(current.c_str())) {
      VLOG_E(ld, "Refusing a download that is not https: %s", url_for_log(current.c_str()).c_str());
      return CURLE_UNSUPPORTED_PROTOCOL;
    }
    vesk::curl_easy_ptr curl(curl_easy_init());
    if (!curl) return -1;
    CURL* h = curl.get();
    sink->curl = h;
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write_download);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, sink);
    curl_easy_setopt(h, CURLOPT_FAILONERROR, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutS);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, settings.low_speed_limit);
    curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, settings.low_speed_time_s);
    if (curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https") != CURLE_OK ||
        curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https") != CURLE_OK) {
      return -1;
    }
    const long left = remaining_ms(deadline);
    CURLcode res = left > 0 ? static_cast<CURLcode>(vesk_curl_perform_prepared(
                                  h, current.c_str(), nullptr, update_stop_token(), left))
                            : CURLE_OPERATION_TIMEDOUT;
    if (sink->too_big) res = CURLE_FILESIZE_EXCEEDED;
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (res != CURLE_OK) {
      VLOG_E(ld, "curl_easy_perform() failed: %s", curl_easy_strerror(res));
      VLOG_E(ld, "curl failed (%d), Http status: %ld", res, status);
      return res;
    }
    if (status >= 200 && status <= 299) return 0;
    char* location = nullptr;
    if (status < 300 || status > 399 ||
        curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location) != CURLE_OK || location == nullptr) {
      VLOG_E(ld, "curl failed (%d), Http status: %ld", CURLE_WEIRD_SERVER_REPLY, status);
      return CURLE_WEIRD_SERVER_REPLY;
    }
    if (hop == kMaxRedirects) {
      VLOG_E(ld, "Too many redirects: %s", url_for_log(url).c_str());
      return CURLE_TOO_MANY_REDIRECTS;
    }
    VLOG_D(ld, "redirected to %s", url_for_log(location).c_str());
    current = location;
  }
}

// A fresh file <name>.XXXXXX in the directory, or an invalid descriptor.
UniqueFd create_temporary(int dir_fd, const std::string& name, std::string* temp) {
  static const char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device random;
  std::uniform_int_distribution<size_t> pick(0, sizeof(kChars) - 2);
  for (int attempt = 0; attempt < 16; ++attempt) {
    *temp = name + ".";
    for (int i = 0; i < 6; ++i) *temp += kChars[pick(random)];
    UniqueFd fd(::openat(dir_fd, temp->c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (fd || errno != EEXIST) return fd;
  }
  return UniqueFd();
}

int download_into(const char* url, int dir_fd, const char* name, uint64_t max) {
  if (url == nullptr || url[0] == '\0') {
    VLOG_E(ld, "Got NULL url");
    return CURLE_COULDNT_RESOLVE_HOST;
  }
  const std::string target = update_dir_path() + "/" + name;
  if (target.size() + 7 > kTempPathMax) {
    VLOG_E(ld, "download path too long: %s", target.c_str());
    return -1;
  }
  std::string temp;
  UniqueFd fd = create_temporary(dir_fd, name, &temp);
  if (!fd) {
    VLOG_E(ld, "failed to open file to write :%s", std::strerror(errno));
    return -1;
  }
  download_sink sink{nullptr, fd.get(), max, 0, false, false};
  const int res = transfer(url, &sink);
  if (res != 0) {
    ::unlinkat(dir_fd, temp.c_str(), 0);
    return res;
  }
  if (::fsync(fd.get()) != 0 || ::fchmod(fd.get(), 0700) != 0 || ::close(fd.release()) != 0) {
    VLOG_E(ld, "failed to write downloaded file: %s", std::strerror(errno));
    ::unlinkat(dir_fd, temp.c_str(), 0);
    return -1;
  }
  if (::renameat(dir_fd, temp.c_str(), dir_fd, name) != 0) {
    VLOG_E(ld, "failed to move downloaded file to %s: %s", target.c_str(), std::strerror(errno));
    ::unlinkat(dir_fd, temp.c_str(), 0);
    return -1;
  }
  ::fsync(dir_fd);
  VLOG_D(ld, "file downloaded");
  return 0;
}

// The part of the URL after its last "/", when it can name a file of the update directory.
bool package_name(const char* url, std::string* name) {
  const char* slash = std::strrchr(url, '/');
  if (slash == nullptr) return false;
  *name = slash + 1;
  return !name->empty() && *name != "." && *name != ".." && name->size() <= kNameMax;
}

vesk::evp_pkey_ptr signing_key() {
  const std::string text = update_client_get_settings().signing_key;
  if (text.empty()) return nullptr;
  std::vector<unsigned char> der(text.size());
  const int n = EVP_DecodeBlock(der.data(), reinterpret_cast<const unsigned char*>(text.data()),
                                static_cast<int>(text.size()));
  if (n <= 0) return nullptr;
  const unsigned char* next = der.data();
  return vesk::evp_pkey_ptr(d2i_PUBKEY(nullptr, &next, n));
}

// A regular file of the directory, opened without following links.
UniqueFd open_regular(int dir_fd, const std::string& name, struct stat* st) {
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd || ::fstat(fd.get(), st) != 0 || !S_ISREG(st->st_mode)) return UniqueFd();
  return fd;
}

bool read_signature(int dir_fd, const std::string& name, std::vector<unsigned char>* out) {
  struct stat st {};
  UniqueFd fd = open_regular(dir_fd, name + kSignatureSuffix, &st);
  if (!fd || st.st_size <= 0 || static_cast<uint64_t>(st.st_size) > kSignatureMax) return false;
  out->resize(static_cast<size_t>(st.st_size));
  return ::read(fd.get(), out->data(), out->size()) == st.st_size;
}

}  // namespace

std::string update_dir_path() { return std::string(platform_opt_dir()) + "/" + kUpdateDirName; }

UniqueFd update_dir_open() {
  const std::string path = update_dir_path();
  UniqueFd data(::open(platform_opt_dir(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!data) {
    VLOG_E(ld, "Failed creating path= \"%s\", errno=%s", path.c_str(), std::strerror(errno));
    return UniqueFd();
  }
  if (::mkdirat(data.get(), kUpdateDirName, 0700) == 0) {
    VLOG_D(ld, "Created path= \"%s\"", path.c_str());
  } else if (errno == EEXIST) {
    VLOG_V(ld, "already exists path= \"%s\"", path.c_str());
  } else {
    VLOG_E(ld, "Failed creating path= \"%s\", errno=%s", path.c_str(), std::strerror(errno));
    return UniqueFd();
  }
  UniqueFd dir(
      ::openat(data.get(), kUpdateDirName, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!dir || ::fstat(dir.get(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != 0 ||
      (st.st_mode & 077) != 0) {
    VLOG_E(ld, "Refusing the update directory %s: not root's own directory of mode 0700",
           path.c_str());
    return UniqueFd();
  }
  return dir;
}

bool package_signature_verifies(int dir_fd, const std::string& name) {
  vesk::evp_pkey_ptr key = signing_key();
  if (!key) {
    VLOG_E(ld, "No package-signing key configured: not installing %s", name.c_str());
    return false;
  }
  std::vector<unsigned char> signature;
  if (!read_signature(dir_fd, name, &signature)) {
    VLOG_E(ld, "No signature for the package %s", name.c_str());
    return false;
  }
  struct stat st {};
  UniqueFd package = open_regular(dir_fd, name, &st);
  md_ctx_ptr ctx(EVP_MD_CTX_new());
  bool ok = package && ctx &&
            EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key.get()) == 1;
  std::vector<unsigned char> chunk(kReadChunk);
  while (ok) {
    const ssize_t n = ::read(package.get(), chunk.data(), chunk.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    ok = EVP_DigestVerifyUpdate(ctx.get(), chunk.data(), static_cast<size_t>(n)) == 1;
  }
  ok = ok && EVP_DigestVerifyFinal(ctx.get(), signature.data(), signature.size()) == 1;
  if (!ok) VLOG_E(ld, "The signature of the package %s does not verify", name.c_str());
  return ok;
}

int update_download_file(const char* url, int dir_fd, const char* name) {
  return download_into(url, dir_fd, name, kPackageMax);
}

std::string update_package_path(const update_record* record) {
  std::string name;
  if (record == nullptr || !package_name(record->url, &name)) return "";
  return update_dir_path() + "/" + name;
}

void update_dir_sweep(const std::string& keep) {
  std::unique_lock<std::mutex> download(g_download_lock, std::try_to_lock);
  if (!download.owns_lock()) {
    VLOG_D(ld, "A download runs: the update directory is swept later");
    return;
  }
  // A daemon that never fetched an update has no directory to sweep, and makes none.
  if (::access(update_dir_path().c_str(), F_OK) != 0) return;
  UniqueFd dir = update_dir_open();
  if (!dir) return;
  // The listing reads its own descriptor; the removals go through the checked one.
  UniqueFd copy(::fcntl(dir.get(), F_DUPFD_CLOEXEC, 0));
  DIR* listing = copy ? ::fdopendir(copy.get()) : nullptr;
  if (listing == nullptr) {
    VLOG_E(ld, "Failed to read the update directory: %s", std::strerror(errno));
    return;
  }
  static_cast<void>(copy.release());  // the listing owns it now
  const std::string keep_signature = keep.empty() ? "" : keep + kSignatureSuffix;
  while (const dirent* entry = ::readdir(listing)) {
    const std::string name = entry->d_name;
    if (name == "." || name == ".." || installer_log(name)) continue;
    if (!keep.empty() && (name == keep || name == keep_signature)) continue;
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) {
      continue;
    }
    if (::unlinkat(dir.get(), name.c_str(), 0) == 0) {
      VLOG_I(ld, "Removed %s from the update directory: no pending update needs it", name.c_str());
    } else {
      VLOG_E(ld, "Failed to remove %s from the update directory: %s", name.c_str(),
             std::strerror(errno));
    }
  }
  ::closedir(listing);
}

int download_package(const update_record* record, char* path, size_t size) {
  if (path == nullptr || size == 0) return -1;
  const std::lock_guard<std::mutex> download(g_download_lock);
  path[0] = '\0';
  if (record == nullptr || record->url[0] == '\0') {
    VLOG_W(ld, "download URL is empty");
    return -1;
  }
  const char* url = record->url;
  std::string name;
  if (!package_name(url, &name)) {
    VLOG_E(ld, "No file name in the download URL: %s", url_for_log(url).c_str());
    return -1;
  }
  VLOG_I(ld, "Downloading from: %s (filename: %s)", url_for_log(url).c_str(), name.c_str());
  const std::string target = update_dir_path() + "/" + name;
  if (target.size() >= size) return -1;
  UniqueFd dir = update_dir_open();
  if (!dir) return -1;

  // The signature first: without one the package is not worth fetching.
  update_reset_stop_req();
  const std::string signature_url = std::string(url) + kSignatureSuffix;
  const std::string signature_name = name + kSignatureSuffix;
  int res = download_into(signature_url.c_str(), dir.get(), signature_name.c_str(), kSignatureMax);
  if (res == 0) res = update_download_file(url, dir.get(), name.c_str());
  if (res == 0 && !package_signature_verifies(dir.get(), name)) {
    ::unlinkat(dir.get(), name.c_str(), 0);
    res = -1;
  }
  if (res != 0) {
    ::unlinkat(dir.get(), signature_name.c_str(), 0);
    VLOG_E(ld, "failed to download: [%s] try again...", url_for_log(url).c_str());
    return res;
  }
  VLOG_I(ld, "updated packaged is downloaded and ready to update: %s", target.c_str());
  std::snprintf(path, size, "%s", target.c_str());
  return 0;
}
