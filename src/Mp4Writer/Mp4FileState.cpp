/*
 * Judges a recording from the bytes on disk, without any state kept by a writer. The two tests
 * open the data file read-only, accept only regular files and compare its start with the shared
 * mp4Header. A file that cannot be opened or read answers false to both, so false from one test
 * does not imply true from the other. The last function deletes the side files.
 */
#include "Mp4Writer/Mp4FileState.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "Mp4Writer/Mp4Internal.h"

namespace brevant {

namespace {

// Reads exactly `size` bytes at `offset`.
bool ReadAt(int fd, uint64_t offset, void* buffer, size_t size) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (size > 0) {
    const ssize_t n = ::pread(fd, p, size, static_cast<off_t>(offset));
    // pread may deliver less than was asked, so the loop goes on from where it stopped. Zero means
    // that the file ended early and counts as failure, like an error.
    if (n <= 0) return false;
    p += n;
    offset += static_cast<uint64_t>(n);
    size -= static_cast<size_t>(n);
  }
  return true;
}

uint32_t Be32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

uint64_t Be64(const uint8_t* p) { return (uint64_t(Be32(p)) << 32) | Be32(p + 4); }

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// A "moov" box of ours holds "udta", "mvhd" and at most one "trak" per 16-bit track id.
constexpr uint32_t kMaxMoovChildren = 0xFFFF + 2;

}  // namespace

bool IsFinalisedDataFile(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return false;
  struct stat st {};
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const uint64_t fileSize = static_cast<uint64_t>(st.st_size);
  uint8_t head[kMp4HeaderSize];
  // Needs 56 bytes, the 48-byte head and one 8-byte box header. This also keeps the subtraction
  // from fileSize below from wrapping.
  if (fileSize < kMp4HeaderSize + 8 || !ReadAt(f.fd, 0, head, sizeof(head))) return false;
  // Compares the first 40 bytes only, because the last 8 hold the "mdat" size, which differs
  // between files.
  if (std::memcmp(head, mp4Header, kMp4HeaderSize - 8) != 0) return false;
  const uint64_t mdatSize = Be64(head + kMp4HeaderSize - 8);
  // The "mdat" box counts from offset 32 and holds at least its 16-byte header.
  if (mdatSize < 16 || mdatSize > fileSize - 32 - 8) return false;
  // An "mdat" size of 1000 puts the "moov" box at offset 1032.
  const uint64_t moovAt = 32 + mdatSize;
  uint8_t box[8];
  if (!ReadAt(f.fd, moovAt, box, sizeof(box)) || std::memcmp(box + 4, "moov", 4) != 0) return false;
  const uint64_t moovSize = Be32(box);
  if (moovSize < 8 || moovAt + moovSize != fileSize) return false;
  // Its children tile it exactly, one of them the movie header; only their headers are read.
  bool hasMvhd = false;
  uint64_t at = 8;
  for (uint32_t n = 0; at < moovSize; ++n) {
    // The size check below makes each step advance by at least 8, and the child limit bounds the
    // number of reads on a damaged file.
    if (n == kMaxMoovChildren || moovSize - at < 8 || !ReadAt(f.fd, moovAt + at, box, sizeof(box))) return false;
    const uint32_t size = Be32(box);
    if (size < 8 || size > moovSize - at) return false;
    hasMvhd = hasMvhd || std::memcmp(box + 4, "mvhd", 4) == 0;
    at += size;
  }
  return hasMvhd;
}

bool DataFileHoldsNoSample(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return false;
  struct stat st {};
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return false;
  const auto size = static_cast<size_t>(st.st_size);
  if (st.st_size < 0 || size > kMp4HeaderSize) return false;
  uint8_t head[kMp4HeaderSize];
  if (size > 0 && !ReadAt(f.fd, 0, head, size)) return false;
  // For an empty file this compares zero bytes and yields true.
  return std::memcmp(head, mp4Header, size) == 0;
}

bool RemoveSideFiles(const CMp4FileNames& fileNames) {
  bool removed = false;
  for (const std::string& name : {fileNames.m_strMetadataFilename, fileNames.m_strMediaTypesFilename,
                                  fileNames.m_strMediaTypesFilename + ".temp"}) {
    // Each name is tried even if an earlier one could not be removed.
    if (!name.empty() && ::unlink(name.c_str()) == 0) removed = true;
  }
  return removed;
}

}  // namespace brevant
