/*
 * Reads the configured certificate and key into memory and proves that they work together before
 * the real server needs them. LoadTlsFiles first asks the HTTP library for TLS support, then has
 * ReadPem fetch both files, and last starts and stops a trial daemon on their contents. After a
 * failure *pem may already hold one or both files.
 */
#include "HttpTls.h"

#include <fcntl.h>
#include <microhttpd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "SystemError.h"

namespace kestrova::gateway {

namespace {

constexpr std::size_t kMaxPemBytes = std::size_t{64} * 1024;  // a certificate chain fits many times over

bool ReadPem(const char* what, const std::string& path, std::string& content, std::string* error) {
  const std::string which = std::string(what) + " " + path;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = "cannot read Http " + which + ": " + SystemErrorText(errno);
    return false;
  }
  struct stat status {};
  // Opening a directory read-only succeeds, so the type has to be checked on the open descriptor.
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    *error = "cannot read Http " + which + ": not a file";
    return false;
  }
  content.clear();
  char buffer[4096];
  ssize_t got = 0;
  // The size test comes before the read, so an oversized file costs at most one buffer beyond the
  // limit and is then refused below.
  while (content.size() <= kMaxPemBytes && (got = ::read(fd, buffer, sizeof buffer)) > 0) {
    content.append(buffer, static_cast<std::size_t>(got));
  }
  // close may overwrite errno, so the cause of a failed read is saved first.
  const int cause = errno;
  ::close(fd);
  if (got < 0) {
    *error = "cannot read Http " + which + ": " + SystemErrorText(cause);
    return false;
  }
  if (content.size() > kMaxPemBytes || content.find("-----BEGIN ") == std::string::npos) {
    *error = "Http " + which + " is not a PEM file";
    return false;
  }
  return true;
}

}  // namespace

bool TlsAvailable() { return MHD_is_feature_supported(MHD_FEATURE_TLS) == MHD_YES; }

bool LoadTlsFiles(const HttpSettings& settings, TlsPem* pem, std::string* error) {
  // Testing the certificate alone is enough for settings from ParseHttpSettings, which refuses one
  // file without the other.
  if (settings.certificateFile.empty()) return true;
  if (!TlsAvailable()) {
    *error =
        "Http Certificate and Key need HTTPS, which this build's HTTP library lacks; leave them out and put a TLS "
        "proxy (such as the device's own uhttpd) in front of the gateway";
    return false;
  }
  if (!ReadPem("Certificate", settings.certificateFile, pem->certificate, error) ||
      !ReadPem("Key", settings.keyFile, pem->key, error)) {
    return false;
  }
  // The library checks the pair as it sets up its credentials; a daemon
  // without a socket or thread tries exactly that and nothing more.
  MHD_Daemon* trial = MHD_start_daemon(
      MHD_USE_TLS | MHD_USE_NO_LISTEN_SOCKET, 0, nullptr, nullptr,
      [](void*, MHD_Connection*, const char*, const char*, const char*, const char*, std::size_t*, void**) {
        return MHD_NO;
      },
      nullptr, MHD_OPTION_HTTPS_MEM_KEY, pem->key.c_str(), MHD_OPTION_HTTPS_MEM_CERT, pem->certificate.c_str(),
      MHD_OPTION_END);
  if (trial == nullptr) {
    *error = "Http Key " + settings.keyFile + " does not belong to Certificate " + settings.certificateFile +
             " (or one of them is not a valid PEM certificate or key)";
    return false;
  }
  MHD_stop_daemon(trial);
  return true;
}

}  // namespace kestrova::gateway
