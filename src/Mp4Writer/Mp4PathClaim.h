// The recording files that live writers of this process hold. A file is written by one writer at a time:
// a second writer of the same file, by whatever path it is named, is refused before it makes anything.
// Any thread.
#pragma once

#include <memory>
#include <string>

namespace brevant {

// True when the path holds a NUL byte: the system would take the path cut there, another file.
bool pathHoldsNul(const std::string& path);
// The texts with which a recording's path is refused.
inline constexpr const char* kPathHoldsNulText = "the file name holds a NUL byte";
std::string pathInUseText(const std::string& path);

class Mp4PathClaim {
 public:
  // Claims the file at `path` until the claim is destroyed; none when a live claim holds the same file.
  static std::unique_ptr<Mp4PathClaim> tryClaim(const std::string& path);
  // Whether a live claim holds the file at `path`.
  static bool isClaimed(const std::string& path);

  ~Mp4PathClaim();
  Mp4PathClaim(const Mp4PathClaim&) = delete;
  Mp4PathClaim& operator=(const Mp4PathClaim&) = delete;

 private:
  explicit Mp4PathClaim(std::string key) : _key(std::move(key)) {}
  const std::string _key;
};

}  // namespace brevant
