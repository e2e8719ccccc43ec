// TempDir: see TempDir.h.
#include "TempDir.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace testsupport {

TempDir::TempDir(const std::string& prefix) {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/" + prefix + "XXXXXX";
  // mkdtemp overwrites the six X's in place, so it gets a writable, null-terminated copy; pattern
  // stays intact for the error message.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("mkdtemp failed for " + pattern);
  path_ = buffer.data();
}

TempDir::~TempDir() {
  // With an error code, a removal that fails is reported there instead of thrown out of the
  // destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::PathOf(const std::string& name) const { return path_ + "/" + name; }

std::string TempDir::WriteFile(const std::string& name, const std::string& content) const {
  const std::string path = PathOf(name);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  // Closing flushes what is still buffered, so the check below also catches a write that fails
  // only now, as on a full disk.
  out.close();
  if (!out) throw std::runtime_error("cannot write " + path);
  // Owner only, as a settings or password file should be.
  if (::chmod(path.c_str(), 0600) != 0) throw std::runtime_error("cannot restrict " + path);
  return path;
}

std::string TempDir::MakeDir(const std::string& name) const {
  const std::string path = PathOf(name);
  // Missing parents are created too, and a directory already there is no error.
  std::filesystem::create_directories(path);
  return path;
}

}  // namespace testsupport
