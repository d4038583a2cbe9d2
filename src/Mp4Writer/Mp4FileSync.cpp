#include "Mp4Writer/Mp4FileSync.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <exception>

namespace brevant {

namespace {

constexpr uint64_t kPageSize = 4096;
// Blocks reserved ahead of the written data (beyond the end of the file, whose length stays), so that
// the writes fill blocks already allocated instead of reserving them page by page. Given back when the
// file is closed.
constexpr uint64_t kPreallocateChunk = 32u << 20;
constexpr uint64_t kPreallocateAhead = 16u << 20;  // reserve again when the write-back comes this close

bool IsUnsupported(int err) {
  return err == EINVAL || err == ESPIPE || err == ENOSYS || err == EOPNOTSUPP || err == ENODEV;
}

}  // namespace

struct CMp4FileSync::State {
  explicit State(int f) : fd(f) {}

  // Keeps the first failure until the writer takes it.
  void Fail(const char* call, int err) {
    BLOG_ERROR("%s failed error %u", call, static_cast<unsigned>(err));
    HRESULT expected = S_OK;
    error.compare_exchange_strong(expected, HRESULT_FROM_ERRNO(err));
  }

  const int fd;
  std::mutex mutex;
  std::condition_variable idle;
  // Guarded by mutex:
  bool scheduled = false;        // a run is queued or running
  bool flushWanted = false;      // fsync requested since the last one started
  bool writeBackOff = false;     // the file does not support early write-back
  uint64_t writeBackWanted = 0;  // end of the bytes to write back, whole pages
  uint64_t writtenBack = 0;      // end of the bytes already handed to the kernel
  std::atomic<HRESULT> error{S_OK};
  // Background queue only:
  bool preallocateOff = false;  // not supported, or the disk is short of space
  uint64_t preallocated = 0;    // end of the blocks reserved ahead
};

CMp4FileSync::CMp4FileSync(int fd, std::string label)
    : m_state(std::make_shared<State>(fd)), m_label(std::move(label)) {}

CMp4FileSync::~CMp4FileSync() {
  (void)Wait();
  ReleasePreallocated(*m_state);
}

void CMp4FileSync::Preallocate(State& state, uint64_t qwWriteBackEnd) {
  if (state.preallocateOff || qwWriteBackEnd + kPreallocateAhead <= state.preallocated) return;
  const uint64_t from = std::max(state.preallocated, qwWriteBackEnd);
  // Keeping the size: a reader sees the file as written, and no file-size limit is passed.
  if (::fallocate(state.fd, FALLOC_FL_KEEP_SIZE, static_cast<off_t>(from),
                  static_cast<off_t>(kPreallocateChunk)) == 0) {
    state.preallocated = from + kPreallocateChunk;
    return;
  }
  // Only an optimisation: without it the writes reserve their blocks as they go, and a disk that is
  // full reports it there. A short disk may have given part of the range: it is given back at close.
  const int err = errno;
  state.preallocateOff = true;
  state.preallocated = from + kPreallocateChunk;
  if (!IsUnsupported(err)) BLOG_INFO("no blocks reserved ahead, error %u", static_cast<unsigned>(err));
}

void CMp4FileSync::ReleasePreallocated(State& state) {
  if (state.preallocated == 0) return;
  struct stat st {};
  if (::fstat(state.fd, &st) != 0) return;
  const auto size = static_cast<uint64_t>(st.st_size);
  if (state.preallocated > size) {
    // Cutting at the current length frees what lies beyond it (ext4 ignores holes punched there);
    // the punch serves the file systems that keep blocks past the end through a truncation.
    (void)::ftruncate(state.fd, st.st_size);
    (void)::fallocate(state.fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, static_cast<off_t>(size),
                      static_cast<off_t>(state.preallocated - size));
  }
  state.preallocated = 0;
}

void CMp4FileSync::RequestFlush() {
  {
    std::lock_guard lock(m_state->mutex);
    m_state->flushWanted = true;
  }
  Schedule();
}

void CMp4FileSync::RequestWriteBack(uint64_t qwEnd) {
  {
    std::lock_guard lock(m_state->mutex);
    const uint64_t end = qwEnd / kPageSize * kPageSize;  // the page still being filled stays
    if (m_state->writeBackOff || end <= m_state->writeBackWanted) return;
    m_state->writeBackWanted = end;
  }
  Schedule();
}

HRESULT CMp4FileSync::TakeError() {
  if (m_state->error.load(std::memory_order_relaxed) == S_OK) return S_OK;
  return m_state->error.exchange(S_OK);
}

HRESULT CMp4FileSync::Wait() {
  {
    std::unique_lock lock(m_state->mutex);
    m_state->idle.wait(lock, [this] { return !m_state->scheduled; });
  }
  return TakeError();
}

void CMp4FileSync::Schedule() {
  {
    std::lock_guard lock(m_state->mutex);
    if (m_state->scheduled) return;  // the run under way picks the request up
    m_state->scheduled = true;
  }
  try {
    if (!m_queue) m_queue = DispatchQueue::makeSerial(m_label, QoS::utility);
    m_queue->async([state = m_state] { Run(state); });
    return;
  } catch (const std::exception& e) {
    BLOG_WARN("no background queue (%s): the file is pushed to storage in place", e.what());
  }
  Run(m_state);
}

void CMp4FileSync::Run(const std::shared_ptr<State>& state) {
  for (;;) {
    bool flush = false;
    uint64_t from = 0, to = 0;
    {
      std::lock_guard lock(state->mutex);
      flush = state->flushWanted;
      state->flushWanted = false;
      from = state->writtenBack;
      to = state->writeBackOff ? from : state->writeBackWanted;
      if (!flush && to <= from) {
        state->scheduled = false;
        state->idle.notify_all();
        return;
      }
      if (to > from) state->writtenBack = to;
    }
    if (to > from) Preallocate(*state, to);
    if (to > from && ::sync_file_range(state->fd, static_cast<off_t>(from), static_cast<off_t>(to - from),
                                       SYNC_FILE_RANGE_WRITE) != 0) {
      const int err = errno;
      if (IsUnsupported(err)) {
        // Not a file that can be written back early: the final fsync pushes it all.
        std::lock_guard lock(state->mutex);
        state->writeBackOff = true;
      } else {
        state->Fail("sync_file_range", err);
      }
    }
    if (flush && ::fsync(state->fd) != 0) state->Fail("fsync", errno);
  }
}

}  // namespace brevant
