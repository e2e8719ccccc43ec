// TempDir: a fresh directory for one test or one benchmark run, removed with
// everything in it when the object goes.
//
// Owns the directory tree under Path(). Not thread-safe; one thread uses it.
#pragma once

#include <string>

namespace testsupport {

class TempDir {
 public:
  // Under $TMPDIR, or /tmp; its name is prefix and six random characters.
  explicit TempDir(const std::string& prefix = "kestrova-test-");
  ~TempDir();  // removes the whole tree
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return path_; }
  // Path() + "/" + name.
  std::string PathOf(const std::string& name) const;
  // Writes content to the file name (created or truncated, readable by its
  // owner only); returns its path.
  std::string WriteFile(const std::string& name, const std::string& content) const;
  // Creates the directory name; returns its path.
  std::string MakeDir(const std::string& name) const;

 private:
  std::string path_;
};

}  // namespace testsupport
