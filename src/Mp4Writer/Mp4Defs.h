// Shared definitions of the MP4 writer and its sink: status codes, the logging helpers that report a
// failing call by its text, the settings keys the writer reads, and the file stream `IByteStream`.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <memory>
#include <string>
#include "Platform/Media/MediaSettingsKeys.h"

#include "Utils/Log.h"

namespace brevant {

// ---------------------------------------------------------------------------------------------------
// Status codes: signed 32 bits, negative for failure.
using HRESULT = int32_t;

inline constexpr HRESULT S_OK = 0;
inline constexpr HRESULT S_FALSE = 1;  // success, nothing produced
inline constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
inline constexpr HRESULT MF_E_NO_MORE_TYPES = static_cast<HRESULT>(0x80004006u);  // no media type at index
inline constexpr HRESULT E_FS_FAILURE = -1;           // a file-system query or a side-file rename failed
inline constexpr HRESULT MF_E_INVALIDMEDIATYPE = -6;  // media type not supported
inline constexpr HRESULT E_OUTOFMEMORY = -12;         // an object could not be made
inline constexpr HRESULT E_POINTER = -14;             // a required object is missing
inline constexpr HRESULT E_INVALIDARG = -22;          // bad argument
inline constexpr HRESULT E_BOUNDS = -33;              // index out of range
inline constexpr HRESULT E_NO_SAMPLE_QUEUED = -36;    // a stream has no sample queued yet
inline constexpr HRESULT E_INVALID_STATE = -45;       // not allowed in the sink's state
inline constexpr HRESULT MF_E_SHUTDOWN = -58;         // shut down
inline constexpr HRESULT E_UNSUPPORTED_MEDIA = -78;   // a track that is neither video nor audio
inline constexpr HRESULT E_UNEXPECTED = -104;         // unexpected

// A file that could not be created reports its errno negated.
constexpr HRESULT HRESULT_FROM_ERRNO(int err) {
  return -err;
}
constexpr bool FAILED(HRESULT hr) {
  return hr < 0;
}
constexpr bool SUCCEEDED(HRESULT hr) {
  return hr >= 0;
}

// "%x" of a status: the 32-bit two's complement (-14 prints as fffffff2).
constexpr unsigned HrBits(HRESULT hr) {
  return static_cast<unsigned>(hr);
}

// ---------------------------------------------------------------------------------------------------
// Logging helpers. Every failing call is logged where it fails as "%s failed %x" with the call's text.

// Evaluates expr; on failure logs it by its own text and returns the status from the enclosing function.
#define CHECK_HR(expr)                                                \
  do {                                                                \
    const ::brevant::HRESULT hrCheck_ = (expr);                       \
    if (::brevant::FAILED(hrCheck_)) {                                \
      BLOG_ERROR("%s failed %x", #expr, ::brevant::HrBits(hrCheck_)); \
      return hrCheck_;                                                \
    }                                                                 \
  } while (0)

// The same, logging `text` in place of the expression (where the C++ call reads differently from the
// logged text).
#define CHECK_HR_TEXT(text, expr)                                    \
  do {                                                               \
    const ::brevant::HRESULT hrCheck_ = (expr);                      \
    if (::brevant::FAILED(hrCheck_)) {                               \
      BLOG_ERROR("%s failed %x", text, ::brevant::HrBits(hrCheck_)); \
      return hrCheck_;                                               \
    }                                                                \
  } while (0)

// A failing step logged by its step name: "<step> error <status>".
#define CHECK_HR_STEP(step, expr)                                   \
  do {                                                              \
    const ::brevant::HRESULT hrCheck_ = (expr);                     \
    if (::brevant::FAILED(hrCheck_)) {                              \
      BLOG_ERROR("%s error %x", step, ::brevant::HrBits(hrCheck_)); \
      return hrCheck_;                                              \
    }                                                               \
  } while (0)

// Logs a failure of hr (already computed) as "%s failed %x" with `text`.
#define LOG_HR_FAILED(text, hr) BLOG_ERROR("%s failed %x", text, ::brevant::HrBits(hr))

// A missing object: "<file>(<line>) <name> == NULL", then -14.
#define LOG_NULL(name) BLOG_ERROR("%s(%d) %s == NULL", __FILE_NAME__, __LINE__, name)
#define CHECK_POINTER(p)           \
  do {                             \
    if (!(p)) {                    \
      LOG_NULL(#p);                \
      return ::brevant::E_POINTER; \
    }                              \
  } while (0)
#define CHECK_POINTER_NAMED(p, name) \
  do {                               \
    if (!(p)) {                      \
      LOG_NULL(name);                \
      return ::brevant::E_POINTER;   \
    }                                \
  } while (0)

// The trace line of an operation: the logger adds file and function to an empty message.
#define MP4_TRACE_INFO() BLOG_INFO("%s", "")
#define MP4_TRACE_DEBUG() BLOG_DEBUG("%s", "")

// ---------------------------------------------------------------------------------------------------
// The file stream of the writer: a thin layer over a POSIX file descriptor. Every operation returns a
// status and never throws. Read and Write report how many bytes moved; byte-exact transfers are
// WriteToStream / ReadFromStream (Mp4Buffers.h). A stream belongs to one writer or one side-file
// transaction and is called from one thread at a time; it has no lock. Only the pushes to storage asked
// for "in background" run elsewhere, on a queue of the stream's own (CMp4FileSync), which Flush and
// Close wait for. The operations are virtual so that a test can stand a failing stream in for a file.
enum IBYTESTREAM_SEEK_ORIGIN : uint32_t {
  msoBegin = 0,    // from the start of the file
  msoCurrent = 1,  // from the current position
};

class CMp4FileSync;

class IByteStream {
 public:
  IByteStream();
  IByteStream(const IByteStream&) = delete;
  IByteStream& operator=(const IByteStream&) = delete;
  virtual ~IByteStream();

  // Closes any open file, then opens `path`: with bCreateNew a new empty file (an existing one is
  // emptied; failure gives the negated errno), otherwise the existing file for reading and writing.
  // An existing file that cannot be opened is not an error here: the next operation gives -14.
  virtual HRESULT Open(const std::string& path, bool bCreateNew);
  virtual HRESULT Read(void* pBuffer, uint32_t cb, uint32_t* pcbRead);
  // A failing write (full disk, file too large, I/O error) gives the negated errno with the bytes that
  // did reach the file in *pcbWritten.
  virtual HRESULT Write(const void* pBuffer, uint32_t cb, uint32_t* pcbWritten);
  // Writes the pieces one after the other at the current position with as few system calls as the
  // kernel allows (IOV_MAX pieces a call). Like Write, a failure gives the negated errno with the bytes
  // that did reach the file in *pcbWritten.
  virtual HRESULT WriteGather(const iovec* pPieces, size_t cPieces, uint64_t* pcbWritten);
  virtual HRESULT Seek(IBYTESTREAM_SEEK_ORIGIN origin, int64_t llOffset, uint32_t dwFlags,
                       uint64_t* pqwNewPosition);
  virtual HRESULT GetLength(uint64_t* pqwLength);
  // Pushes the file's data to the storage device (fsync), after the background work requested so far;
  // a failure of that work not yet handed out is returned first.
  virtual HRESULT Flush();
  // A save point that does not wait: the fsync runs on the stream's background queue. Its failure
  // comes back from TakeBackgroundError, WaitForBackground or Flush.
  void FlushInBackground();
  // Early write-back: once per kWriteBackWindow bytes, starts writing the bytes below `qwEnd` to the
  // storage device on the background queue, so that the final Flush has little left to push. Returns
  // at once; cheap enough for every write.
  void WriteBackInBackground(uint64_t qwEnd) {
    if (qwEnd >= m_qwWriteBackNext) StartWriteBack(qwEnd);
  }
  // The first failure of the background work not yet handed out (then forgotten); 0 when none.
  HRESULT TakeBackgroundError();
  // Waits for the background work requested so far; then TakeBackgroundError().
  HRESULT WaitForBackground();
  static constexpr uint64_t kWriteBackWindow = 4u << 20;
  // Cuts the file at `qwLength` (the position is unchanged).
  virtual HRESULT Truncate(uint64_t qwLength);
  // Waits for the background work, then closes the file.
  virtual HRESULT Close();

  bool IsOpen() const { return m_fileHandle >= 0; }

  static HRESULT createStream(const std::string& atPath, bool bCreateNew,
                              std::shared_ptr<IByteStream>& spStream);
  static HRESULT createNewStream(const std::string& atPath, std::shared_ptr<IByteStream>& spStream);
  static HRESULT createExistingStream(const std::string& atPath, std::shared_ptr<IByteStream>& spStream);

 private:
  void StartWriteBack(uint64_t qwEnd);
  CMp4FileSync* Background();
  void StopBackground();

  int m_fileHandle = -1;  // file descriptor; -1 while closed
  std::unique_ptr<CMp4FileSync> m_spBackground;  // made at the first background request
  uint64_t m_qwWriteBackNext = kWriteBackWindow;  // data end at which the next write-back starts
};

}  // namespace brevant
