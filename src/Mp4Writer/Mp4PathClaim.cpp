#include "Mp4Writer/Mp4PathClaim.h"

#include <limits.h>
#include <stdlib.h>

#include <mutex>
#include <optional>
#include <set>

namespace brevant {
namespace {

// The one set of the process: which writer holds a file is a question of the whole process.
std::mutex& claimsLock() {
  static std::mutex lock;
  return lock;
}
std::set<std::string>& claims() {
  static std::set<std::string> keys;
  return keys;
}

std::optional<std::string> realPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (!::realpath(path.c_str(), resolved)) return std::nullopt;
  return std::string(resolved);
}

// The file's path with every folder resolved ("..", ".", links): the file itself when it exists (a link
// names its target), else its resolved folder and its name. A path whose folder cannot be resolved
// names no file that can be made; it stands for itself.
std::string canonicalKey(const std::string& path) {
  if (auto whole = realPath(path)) return *whole;
  const auto slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (auto resolved = realPath(folder)) return (resolved->back() == '/' ? *resolved : *resolved + "/") + name;
  return path;
}

}  // namespace

bool pathHoldsNul(const std::string& path) {
  return path.find('\0') != std::string::npos;
}

std::string pathInUseText(const std::string& path) {
  return "the file is being recorded by another writer: " + path;
}

std::unique_ptr<Mp4PathClaim> Mp4PathClaim::tryClaim(const std::string& path) {
  std::string key = canonicalKey(path);
  std::lock_guard lock(claimsLock());
  if (!claims().insert(key).second) return nullptr;
  return std::unique_ptr<Mp4PathClaim>(new Mp4PathClaim(std::move(key)));
}

bool Mp4PathClaim::isClaimed(const std::string& path) {
  const std::string key = canonicalKey(path);
  std::lock_guard lock(claimsLock());
  return claims().count(key) != 0;
}

Mp4PathClaim::~Mp4PathClaim() {
  std::lock_guard lock(claimsLock());
  claims().erase(_key);
}

}  // namespace brevant
