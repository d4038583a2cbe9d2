// Temporary folders and shell commands for tests. Test thread only.
#pragma once

#include <string>

namespace brevant::testing {

// A fresh folder under $TMPDIR (or /tmp), removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return _path; }
  std::string file(const std::string& name) const { return _path + "/" + name; }

 private:
  std::string _path;
};

// Runs a command through /bin/sh; returns its exit status (-1 when it could not run or died of a
// signal). Standard output and standard error go to *output when given.
int runCommand(const std::string& command, std::string* output = nullptr);

// Quotes a text for /bin/sh.
std::string shellQuote(const std::string& text);

// The size of a file, -1 when it does not exist.
long long fileSize(const std::string& path);
bool fileExists(const std::string& path);

}  // namespace brevant::testing
