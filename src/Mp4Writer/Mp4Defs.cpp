/*
 * Implements the file stream over a POSIX descriptor and turns the results of system calls into
 * statuses. Plain reads and writes loop until the request is met, the file ends or a call fails;
 * gathered writes batch pieces and fall back on the plain write after a short one. Background
 * pushes go to a helper made on first need that works on the same descriptor, so it is stopped
 * before that descriptor is closed. Without an open descriptor, transfers return E_POINTER.
 */
#include "Mp4Writer/Mp4Defs.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "Mp4Writer/Mp4FileSync.h"

namespace brevant {

namespace {

// The most bytes a gathered write hands the kernel in one call. Larger calls make the page cache
// allocate large folios, which costs more than the calls saved (a 7.8 MB call ran at a fifth of the
// speed of 256 KB calls on ext4).
constexpr size_t kGatherChunk = 256u << 10;

}  // namespace

IByteStream::IByteStream() = default;

IByteStream::~IByteStream() {
  MP4_TRACE_INFO();
  // The background queue holds the bare descriptor number, which the system may give to another
  // file once it is closed, so the queue must end first.
  StopBackground();
  if (m_fileHandle >= 0) {
    ::close(m_fileHandle);
    m_fileHandle = -1;
  }
}

// The status of the initial Close is dropped because a stream that was not open gives E_UNEXPECTED
// there. Even a rejected path therefore leaves the previous file closed.
HRESULT IByteStream::Open(const std::string& path, bool bCreateNew) {
  MP4_TRACE_INFO();
  (void)Close();
  // The system would open the path cut at the NUL: another file.
  if (path.find('\0') != std::string::npos) {
    BLOG_ERROR("%s", "a file name holds a NUL byte");
    return E_INVALIDARG;
  }
  if (bCreateNew) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      // errno is copied before logging, since calls made by the logger could change it.
      const int err = errno;
      BLOG_ERROR("create new file %s failed error %u", path.c_str(), static_cast<unsigned>(err));
      return HRESULT_FROM_ERRNO(err);
    }
    m_fileHandle = fd;
    return S_OK;
  }
  // A file that cannot be opened leaves the stream without a handle; the next operation reports it.
  m_fileHandle = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  return S_OK;
}

// One read call may return less than asked, so the loop goes on from p + done. Reaching the end of
// the file is S_OK with a smaller count, and *pcbRead is set on a read error too.
HRESULT IByteStream::Read(void* pBuffer, uint32_t cb, uint32_t* pcbRead) {
  if (m_fileHandle < 0) {
    LOG_NULL("m_fileHandle");
    return E_POINTER;
  }
  auto* p = static_cast<uint8_t*>(pBuffer);
  uint32_t done = 0;
  while (done < cb) {
    const ssize_t n = ::read(m_fileHandle, p + done, cb - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      BLOG_ERROR("read failed error %u", static_cast<unsigned>(err));
      if (pcbRead) *pcbRead = done;
      return HRESULT_FROM_ERRNO(err);
    }
    if (n == 0) break;  // end of file
    done += static_cast<uint32_t>(n);
  }
  if (pcbRead) *pcbRead = done;
  return S_OK;
}

HRESULT IByteStream::Write(const void* pBuffer, uint32_t cb, uint32_t* pcbWritten) {
  if (m_fileHandle < 0) {
    LOG_NULL("m_fileHandle");
    return E_POINTER;
  }
  const auto* p = static_cast<const uint8_t*>(pBuffer);
  uint32_t done = 0;
  while (done < cb) {
    const ssize_t n = ::write(m_fileHandle, p + done, cb - done);
    if (n < 0) {
      // A signal arrived before any byte moved, so the same call is simply repeated.
      if (errno == EINTR) continue;
      // A full disk, a file-size limit or an I/O error: reported, never a silent short success.
      const int err = errno;
      BLOG_ERROR("write failed error %u", static_cast<unsigned>(err));
      if (pcbWritten) *pcbWritten = done;
      // A full disk (ENOSPC, 28 on Linux) comes back as -28.
      return HRESULT_FROM_ERRNO(err);
    }
    if (n == 0) break;
    done += static_cast<uint32_t>(n);
  }
  if (pcbWritten) *pcbWritten = done;
  return S_OK;
}

// `at` is the first piece not fully written and `done` the bytes that reached the file. Each round
// sends a batch from `at`, then moves both on by what the kernel accepted. The pieces themselves
// are never modified.
HRESULT IByteStream::WriteGather(const iovec* pPieces, size_t cPieces, uint64_t* pcbWritten) {
  uint64_t done = 0;
  if (pcbWritten) *pcbWritten = 0;
  if (m_fileHandle < 0) {
    LOG_NULL("m_fileHandle");
    return E_POINTER;
  }
  size_t at = 0;
  while (at < cPieces) {
    // Pieces up to kGatherChunk bytes a call (at least one piece).
    size_t cCall = 1;
    // With pieces of 100 KB each, the sum reaches 200 KB at the second and 300 KB at the third, so
    // two go in this call. A single piece above the limit still goes whole, because cCall starts
    // at 1.
    for (size_t cb = pPieces[at].iov_len; at + cCall < cPieces && cCall < IOV_MAX; ++cCall) {
      cb += pPieces[at + cCall].iov_len;
      if (cb > kGatherChunk) break;
    }
    const ssize_t n = ::writev(m_fileHandle, pPieces + at, static_cast<int>(cCall));
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      BLOG_ERROR("write failed error %u", static_cast<unsigned>(err));
      if (pcbWritten) *pcbWritten = done;
      return HRESULT_FROM_ERRNO(err);
    }
    if (n == 0) {
      BLOG_ERROR("%s", "wrong number of bytes written");
      if (pcbWritten) *pcbWritten = done;
      return E_FAIL;
    }
    done += static_cast<uint64_t>(n);
    // Fully written pieces are skipped by using up `left`. For pieces of 10 and 20 bytes and n =
    // 15, `at` moves to the second piece and `left` ends at 5, so its last 15 bytes are still
    // owed.
    auto left = static_cast<size_t>(n);
    while (at < cPieces && left >= pPieces[at].iov_len) left -= pPieces[at++].iov_len;
    if (left == 0) continue;
    // A short write ended inside a piece: its rest goes alone, then the pieces after it together.
    uint32_t cbRest = 0;
    const auto* rest = static_cast<const uint8_t*>(pPieces[at].iov_base) + left;
    const size_t cbLeft = pPieces[at].iov_len - left;
    const HRESULT hr = Write(rest, static_cast<uint32_t>(cbLeft), &cbRest);
    // Added before the status is tested, so a failing Write still has its partial bytes counted in
    // *pcbWritten.
    done += cbRest;
    if (FAILED(hr) || cbRest != cbLeft) {
      if (pcbWritten) *pcbWritten = done;
      if (FAILED(hr)) return hr;
      BLOG_ERROR("%s", "wrong number of bytes written");
      return E_FAIL;
    }
    ++at;
  }
  if (pcbWritten) *pcbWritten = done;
  return S_OK;
}

HRESULT IByteStream::Seek(IBYTESTREAM_SEEK_ORIGIN origin, int64_t llOffset, uint32_t /*dwFlags*/,
                          uint64_t* pqwNewPosition) {
  MP4_TRACE_INFO();
  if (m_fileHandle < 0) {
    LOG_NULL("m_fileHandle");
    return E_POINTER;
  }
  // Any origin other than msoCurrent counts from the start of the file.
  const int whence = origin == msoCurrent ? SEEK_CUR : SEEK_SET;
  const off_t pos = ::lseek(m_fileHandle, static_cast<off_t>(llOffset), whence);
  if (pos < 0) {
    const int err = errno;
    BLOG_ERROR("seek failed error %u", static_cast<unsigned>(err));
    return HRESULT_FROM_ERRNO(err);
  }
  if (pqwNewPosition) *pqwNewPosition = static_cast<uint64_t>(pos);
  return S_OK;
}

HRESULT IByteStream::GetLength(uint64_t* pqwLength) {
  if (m_fileHandle < 0) {
    LOG_NULL("m_fileHandle");
    return E_POINTER;
  }
  struct stat s {};
  const int rc = ::fstat(m_fileHandle, &s);
  if (rc != 0) {
    BLOG_ERROR("%s failed OSstatus %x", "::fstat(m_fileHandle.fileDescriptor,&s)", static_cast<unsigned>(rc));
    return E_FS_FAILURE;
  }
  if (pqwLength) *pqwLength = static_cast<uint64_t>(s.st_size);
  return S_OK;
}

// The fsync runs even when the background work failed, so the data still gets its push. If both
// fail, the background failure is returned because it came first.
HRESULT IByteStream::Flush() {
  MP4_TRACE_INFO();
  if (m_fileHandle < 0) {
    LOG_NULL("m_fileHandle");
    return E_POINTER;
  }
  const HRESULT hrBackground = WaitForBackground();
  if (::fsync(m_fileHandle) != 0) {
    const int err = errno;
    BLOG_ERROR("fsync failed error %u", static_cast<unsigned>(err));
    return FAILED(hrBackground) ? hrBackground : HRESULT_FROM_ERRNO(err);
  }
  return hrBackground;
}

// Returns null when the stream is closed and no queue exists, so background requests on a closed
// stream do nothing.
CMp4FileSync* IByteStream::Background() {
  if (!m_spBackground && m_fileHandle >= 0)
    m_spBackground = std::make_unique<CMp4FileSync>(m_fileHandle, "mp4.sync");
  return m_spBackground.get();
}

void IByteStream::StopBackground() {
  if (!m_spBackground) return;
  // Failures not handed out were logged where they happened; the file is closing.
  (void)m_spBackground->Wait();
  m_spBackground.reset();
}

void IByteStream::FlushInBackground() {
  MP4_TRACE_INFO();
  if (CMp4FileSync* background = Background()) background->RequestFlush();
}

void IByteStream::StartWriteBack(uint64_t qwEnd) {
  // The next threshold is counted from the actual end, not from the old threshold: a request at 5
  // MiB sets the next one at 9 MiB.
  m_qwWriteBackNext = qwEnd + kWriteBackWindow;
  if (CMp4FileSync* background = Background()) background->RequestWriteBack(qwEnd);
}

HRESULT IByteStream::TakeBackgroundError() {
  // Without a queue there is nothing to report, and none is made just to ask.
  return m_spBackground ? m_spBackground->TakeError() : S_OK;
}

HRESULT IByteStream::WaitForBackground() {
  return m_spBackground ? m_spBackground->Wait() : S_OK;
}

// The file position stays put, so after cutting below it a caller must seek back, or the next
// write leaves a gap that reads as zeros.
HRESULT IByteStream::Truncate(uint64_t qwLength) {
  if (m_fileHandle < 0) {
    LOG_NULL("m_fileHandle");
    return E_POINTER;
  }
  if (::ftruncate(m_fileHandle, static_cast<off_t>(qwLength)) != 0) {
    const int err = errno;
    BLOG_ERROR("ftruncate failed error %u", static_cast<unsigned>(err));
    return HRESULT_FROM_ERRNO(err);
  }
  return S_OK;
}

HRESULT IByteStream::Close() {
  MP4_TRACE_INFO();
  StopBackground();
  // Restored so that write-back in the next opened file starts at its first 4 MiB again.
  m_qwWriteBackNext = kWriteBackWindow;
  if (m_fileHandle < 0) return E_UNEXPECTED;
  const int fd = m_fileHandle;
  // Cleared before closing, so the stream counts as closed even if close fails and the descriptor
  // is not closed twice.
  m_fileHandle = -1;
  // Linux releases the descriptor even when close is interrupted, so EINTR counts as success.
  if (::close(fd) != 0 && errno != EINTR) {
    const int err = errno;
    BLOG_ERROR("close failed error %u", static_cast<unsigned>(err));
    return HRESULT_FROM_ERRNO(err);
  }
  return S_OK;
}

// spStream is replaced only on success. With bCreateNew false, a file that cannot be opened still
// yields S_OK and a stream whose IsOpen() is false.
HRESULT IByteStream::createStream(const std::string& atPath, bool bCreateNew,
                                  std::shared_ptr<IByteStream>& spStream) {
  auto s = std::make_shared<IByteStream>();
  CHECK_HR_TEXT("s->Open(atPath,bCreateNew)", s->Open(atPath, bCreateNew));
  spStream = std::move(s);
  return S_OK;
}

HRESULT IByteStream::createNewStream(const std::string& atPath, std::shared_ptr<IByteStream>& spStream) {
  return createStream(atPath, true, spStream);
}

HRESULT IByteStream::createExistingStream(const std::string& atPath, std::shared_ptr<IByteStream>& spStream) {
  return createStream(atPath, false, spStream);
}

}  // namespace brevant
