/*
 * Gives tests a scratch folder tied to an object's lifetime, shell commands with captured output,
 * and simple file queries. Failure to create the folder throws, while cleanup and the other
 * helpers report or swallow errors without throwing their own.
 */
#include "support/TestFiles.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

namespace brevant::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string pattern = std::string(base && *base ? base : "/tmp") + "/brevant-test.XXXXXX";
  // mkdtemp replaces the X's in place, so pattern afterwards holds the real folder name.
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  _path = pattern;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Folders made read-only by a test are made writable again first.
  for (auto it = std::filesystem::recursive_directory_iterator(_path, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // is_directory follows links, so links are excluded to keep permissions of targets outside the
    // folder unchanged.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::permissions(_path, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                               ec);
  std::filesystem::remove_all(_path, ec);
}

int runCommand(const std::string& command, std::string* output) {
  // The parentheses make the redirection cover a whole list such as "a; b", not just its last
  // command.
  const std::string full = "(" + command + ") 2>&1";
  FILE* pipe = ::popen(full.c_str(), "r");
  if (!pipe) return -1;
  char buffer[4096];
  size_t n;
  // Reads to the end even without an output string, so the command cannot block on a full pipe.
  while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) {
    if (output) output->append(buffer, n);
  }
  const int status = ::pclose(pipe);
  if (status == -1 || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

std::string shellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    // Closes the quotes, adds an escaped quote and reopens them: it's becomes 'it'\''s'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

long long fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

bool fileExists(const std::string& path) {
  struct stat st {};
  // lstat does not follow links, so a dangling link exists here while fileSize gives -1.
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace brevant::testing
