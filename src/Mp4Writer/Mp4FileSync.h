// Pushing an open file to storage off the thread that writes it: the save points' fsync and the early
// write-back of bytes already written (with blocks reserved ahead of them), so that the sample path
// never waits on the disk and a later fsync has little left to do.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "Mp4Writer/Mp4Defs.h"
#include "Platform/Dispatch/DispatchQueue.h"

namespace brevant {

// Requests come from the file's writer (one thread at a time, the one that owns the file descriptor)
// and are merged; the work runs on a serial queue of its own, made at the first request. The file
// descriptor stays the caller's: it must stay open until Wait() has returned.
class CMp4FileSync {
 public:
  CMp4FileSync(int fd, std::string label);
  ~CMp4FileSync();  // waits for the work already requested
  CMp4FileSync(const CMp4FileSync&) = delete;
  CMp4FileSync& operator=(const CMp4FileSync&) = delete;

  // fsync of the whole file, after any earlier request.
  void RequestFlush();
  // Starts writing back the bytes below `qwEnd` (whole pages only) without waiting for them.
  void RequestWriteBack(uint64_t qwEnd);
  // The first failure of the background work (negated errno) not yet handed out, which is then
  // forgotten; 0 when there is none. Cheap enough for every sample.
  HRESULT TakeError();
  // Waits until the work requested so far has run; then TakeError().
  HRESULT Wait();

 private:
  struct State;
  static void Run(const std::shared_ptr<State>& state);
  static void Preallocate(State& state, uint64_t qwWriteBackEnd);
  // Gives back the blocks reserved beyond the end of the file.
  static void ReleasePreallocated(State& state);
  void Schedule();

  std::shared_ptr<State> m_state;
  std::string m_label;
  DispatchQueuePtr m_queue;  // made at the first request
};

}  // namespace brevant
