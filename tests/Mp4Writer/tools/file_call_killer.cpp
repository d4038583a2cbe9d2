// A preloaded library for crash tests: counts the file calls a process makes on one recording's files
// (open, write, rename, fsync, ftruncate, unlink, close and their variants) and kills the process with
// SIGKILL right before one of them. Calls from any thread; the counter is atomic.
//
//   BREVANT_KILL_PREFIX  path prefix of the files that count (the recording's data path)
//   BREVANT_KILL_AT      kill before the call with this number (from 1); 0 or unset: never
//   BREVANT_KILL_AFTER   when set to 1, kill right after that call instead
//   BREVANT_KILL_LOG     a file that receives one line per counted call: "<n> <call> <suffix>"
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Descriptors from this number up are neither tracked nor counted; both track and kindOfFd check
// the range before they touch the table.
constexpr int kMaxFd = 4096;
// Per descriptor: 0 untracked, otherwise 1 + the index of its suffix in kSuffixes.
std::atomic<int> g_tracked[kMaxFd];
// One sequence for all files and threads. The first counted call gets number 1, which leaves 0
// free to mean "not counted".
std::atomic<long> g_count{0};
// The order is part of the logic: kindOf returns index + 1, compares entries 1 to 3 as suffixes,
// and uses the first for the bare prefix and the last for the rest. A new suffix also needs the
// loop bound and the final return value there changed.
const char* const kSuffixes[] = {"data", ".metadata", ".mediatypes", ".mediatypes.temp", "other"};

// The defaults switch everything off: an empty prefix matches no path, killAt 0 equals no counted
// number, and logFd -1 writes no log.
struct Config {
  const char* prefix = nullptr;
  size_t prefixLength = 0;
  long killAt = 0;
  bool after = false;
  int logFd = -1;
};

// RTLD_NEXT searches only the libraries after this one, so it finds the C library's function. An
// ordinary lookup could return the wrapper itself and recurse without end.
template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

using WriteFn = ssize_t (*)(int, const void*, size_t);
using OpenFn = int (*)(const char*, int, ...);

// The environment is read once, at the first call that needs it, and the static's initialisation
// is thread-safe. Changes to the variables after that have no effect.
const Config& config() {
  static const Config c = [] {
    Config k;
    k.prefix = ::getenv("BREVANT_KILL_PREFIX");
    if (k.prefix && *k.prefix) k.prefixLength = std::strlen(k.prefix);
    if (const char* at = ::getenv("BREVANT_KILL_AT")) k.killAt = std::atol(at);
    if (const char* after = ::getenv("BREVANT_KILL_AFTER")) k.after = std::strcmp(after, "1") == 0;
    if (const char* log = ::getenv("BREVANT_KILL_LOG")) {
      // The wrapper must not be used here: it would reach kindOf and call config() again while
      // this static is still being initialised. It also keeps the log's own descriptor untracked.
      static OpenFn realOpen = real<OpenFn>("open");
      k.logFd = realOpen(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }
    return k;
  }();
  return c;
}

// 0 when the path is not one of the recording's files, else 1 + its suffix index.
int kindOf(const char* path) {
  // With the prefix /tmp/a, the path /tmp/a gives 1, /tmp/a.metadata gives 2 and /tmp/ab gives 5.
  // The comparison is plain text, so a relative spelling of the same file does not match.
  const Config& c = config();
  if (!path || c.prefixLength == 0 || std::strncmp(path, c.prefix, c.prefixLength) != 0) return 0;
  const char* rest = path + c.prefixLength;
  if (*rest == 0) return 1;
  for (int i = 1; i < 4; ++i)
    if (std::strcmp(rest, kSuffixes[i]) == 0) return i + 1;
  return 5;
}

int kindOfFd(int fd) { return fd >= 0 && fd < kMaxFd ? g_tracked[fd].load() : 0; }

// Numbers the call; returns its number (0 when it does not count).
long before(const char* call, int kind) {
  // Returning before the increment keeps unrelated calls from using up numbers.
  if (kind == 0) return 0;
  const Config& c = config();
  // The increment returns a distinct value to each thread, so only one call can match killAt.
  const long n = ++g_count;
  if (c.logFd >= 0) {
    char line[96];
    // The line is written before the kill, so the log's last entry can name the very call that was
    // cut off. The longest possible line is about 48 characters and fits the buffer.
    const int len = std::snprintf(line, sizeof(line), "%ld %s %s\n", n, call, kSuffixes[kind - 1]);
    static WriteFn realWrite = real<WriteFn>("write");
    if (len > 0) (void)realWrite(c.logFd, line, static_cast<size_t>(len));
  }
  // SIGKILL cannot be caught, so no exit handlers run and no stdio buffers are flushed.
  if (c.killAt == n && !c.after) ::kill(::getpid(), SIGKILL);
  return n;
}

// Takes the number that before returned, not the current counter, which other threads may have
// moved on in the meantime.
void after(long n) {
  // The test for 0 matters because an uncounted call and an unset killAt are both 0 and would
  // otherwise match.
  if (n != 0 && config().killAt == n && config().after) ::kill(::getpid(), SIGKILL);
}

// A failed open passes -1 and is ignored here, although the attempt has already been counted.
void track(int fd, int kind) {
  if (fd >= 0 && fd < kMaxFd) g_tracked[fd].store(kind);
}

// The caller passes a mode only with O_CREAT or O_TMPFILE; reading the argument in other cases
// would be undefined.
mode_t modeOf(int flags, va_list& ap) {
  return (flags & O_CREAT) || (flags & __O_TMPFILE) == __O_TMPFILE ? static_cast<mode_t>(va_arg(ap, int)) : 0;
}

int doOpen(const char* name, const char* path, int flags, mode_t mode) {
  static OpenFn realOpen = real<OpenFn>("open");
  const int kind = kindOf(path);
  const long n = before(name, kind);
  const int fd = realOpen(path, flags, mode);
  if (kind) track(fd, kind);
  after(n);
  return fd;
}

int doOpenAt(const char* name, int dirfd, const char* path, int flags, mode_t mode) {
  using OpenAtFn = int (*)(int, const char*, int, ...);
  static OpenAtFn realOpenAt = real<OpenAtFn>("openat");
  // A relative path below a real directory descriptor is not resolved and does not count. Absolute
  // paths ignore the descriptor, and AT_FDCWD behaves like plain open.
  const int kind = (dirfd == AT_FDCWD || (path && path[0] == '/')) ? kindOf(path) : 0;
  const long n = before(name, kind);
  const int fd = realOpenAt(dirfd, path, flags, mode);
  if (kind) track(fd, kind);
  after(n);
  return fd;
}

}  // namespace

extern "C" {

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = modeOf(flags, ap);
  va_end(ap);
  return doOpen("open", path, flags, mode);
}

int open64(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = modeOf(flags, ap);
  va_end(ap);
  return doOpen("open", path, flags, mode);
}

// glibc's fortified headers send two-argument opens here, so these have to be wrapped too. They
// carry no mode, hence the 0.
int __open_2(const char* path, int flags) { return doOpen("open", path, flags, 0); }
int __open64_2(const char* path, int flags) { return doOpen("open", path, flags, 0); }

int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = modeOf(flags, ap);
  va_end(ap);
  return doOpenAt("open", dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = modeOf(flags, ap);
  va_end(ap);
  return doOpenAt("open", dirfd, path, flags, mode);
}

int creat(const char* path, mode_t mode) { return doOpen("open", path, O_CREAT | O_WRONLY | O_TRUNC, mode); }

ssize_t write(int fd, const void* buf, size_t count) {
  static WriteFn realWrite = real<WriteFn>("write");
  const long n = before("write", kindOfFd(fd));
  const ssize_t r = realWrite(fd, buf, count);
  after(n);
  return r;
}

ssize_t pwrite(int fd, const void* buf, size_t count, off_t offset) {
  using Fn = ssize_t (*)(int, const void*, size_t, off_t);
  static Fn realPwrite = real<Fn>("pwrite");
  // Logged as "write" like the other write variants, so the numbering does not depend on which one
  // the program uses.
  const long n = before("write", kindOfFd(fd));
  const ssize_t r = realPwrite(fd, buf, count, offset);
  after(n);
  return r;
}

// Forwards to the wrapper above, which does the counting, so the call gets exactly one number.
ssize_t pwrite64(int fd, const void* buf, size_t count, off_t offset) { return pwrite(fd, buf, count, offset); }

ssize_t writev(int fd, const struct iovec* iov, int iovcnt) {
  using Fn = ssize_t (*)(int, const struct iovec*, int);
  static Fn realWritev = real<Fn>("writev");
  const long n = before("write", kindOfFd(fd));
  const ssize_t r = realWritev(fd, iov, iovcnt);
  after(n);
  return r;
}

ssize_t pwritev(int fd, const struct iovec* iov, int iovcnt, off_t offset) {
  using Fn = ssize_t (*)(int, const struct iovec*, int, off_t);
  static Fn realPwritev = real<Fn>("pwritev");
  const long n = before("write", kindOfFd(fd));
  const ssize_t r = realPwritev(fd, iov, iovcnt, offset);
  after(n);
  return r;
}

int fsync(int fd) {
  using Fn = int (*)(int);
  static Fn realFsync = real<Fn>("fsync");
  const long n = before("fsync", kindOfFd(fd));
  const int r = realFsync(fd);
  after(n);
  return r;
}

int fdatasync(int fd) {
  using Fn = int (*)(int);
  static Fn realFdatasync = real<Fn>("fdatasync");
  const long n = before("fsync", kindOfFd(fd));
  const int r = realFdatasync(fd);
  after(n);
  return r;
}

int ftruncate(int fd, off_t length) {
  using Fn = int (*)(int, off_t);
  static Fn realFtruncate = real<Fn>("ftruncate");
  const long n = before("ftruncate", kindOfFd(fd));
  const int r = realFtruncate(fd, length);
  after(n);
  return r;
}

int ftruncate64(int fd, off_t length) { return ftruncate(fd, length); }

int close(int fd) {
  using Fn = int (*)(int);
  static Fn realClose = real<Fn>("close");
  const int kind = kindOfFd(fd);
  const long n = before("close", kind);
  // The entry is cleared before the real close. Once the number is free, another thread may open a
  // file under it, and clearing afterwards would wipe out that new entry.
  if (kind) track(fd, 0);
  const int r = realClose(fd);
  after(n);
  return r;
}

int rename(const char* from, const char* to) {
  using Fn = int (*)(const char*, const char*);
  static Fn realRename = real<Fn>("rename");
  // The source names the call if it matches, otherwise the target does: renaming .mediatypes.temp
  // to .mediatypes is logged with .mediatypes.temp.
  const int kind = kindOf(from) ? kindOf(from) : kindOf(to);
  const long n = before("rename", kind);
  const int r = realRename(from, to);
  after(n);
  return r;
}

int renameat(int fromDir, const char* from, int toDir, const char* to) {
  using Fn = int (*)(int, const char*, int, const char*);
  static Fn realRenameat = real<Fn>("renameat");
  const int kind = kindOf(from) ? kindOf(from) : kindOf(to);
  const long n = before("rename", kind);
  const int r = realRenameat(fromDir, from, toDir, to);
  after(n);
  return r;
}

int unlink(const char* path) {
  using Fn = int (*)(const char*);
  static Fn realUnlink = real<Fn>("unlink");
  const long n = before("unlink", kindOf(path));
  // Only the path is looked up. A descriptor still open on the file stays tracked, so later writes
  // and its close are counted as before.
  const int r = realUnlink(path);
  after(n);
  return r;
}

int unlinkat(int dirfd, const char* path, int flags) {
  using Fn = int (*)(int, const char*, int);
  static Fn realUnlinkat = real<Fn>("unlinkat");
  const long n = before("unlink", kindOf(path));
  const int r = realUnlinkat(dirfd, path, flags);
  after(n);
  return r;
}

}  // extern "C"
