// A recording writer stand-in for sink tests: runs the sink's units of work on its own serial "writer
// queue" and records the reports. Reports arrive on the writer queue; tests read them after drain().
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Mp4Writer/Mp4WriterEventsDelegate.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Error.h"

namespace brevant::testing {

class SinkTestDelegate : public Mp4WriterEventsDelegate,
                         public std::enable_shared_from_this<SinkTestDelegate> {
 public:
  static std::shared_ptr<SinkTestDelegate> make(const std::string& label = "sink.test.writer") {
    return std::shared_ptr<SinkTestDelegate>(new SinkTestDelegate(label));
  }

  const DispatchQueuePtr& queue() const { return _queue; }

  void queueAsyncOperation(std::function<void()> operation) override {
    ++_pending;
    ++_queuedTotal;
    std::weak_ptr<SinkTestDelegate> weak = weak_from_this();
    _queue->async([weak, operation = std::move(operation)] {
      operation();
      if (auto self = weak.lock()) --self->_pending;
    });
  }
  void onEndOfSegment() override {
    bump([this] { ++_endOfSegment; });
  }
  void onFinalize() override {
    bump([this] { ++_finalized; });
  }
  void onError(const Error& error) override {
    bump([&] { _errors.push_back(error); });
  }
  // Kept with the errors, and counted apart.
  void onSampleRefused(const Error& error) override {
    bump([&] {
      _errors.push_back(error);
      ++_refused;
    });
  }
  void onSuccess(std::optional<Value>) override {}
  void onRaiseEvent(const std::string&, const Value&) override {}
  void onShutdown() override {}

  // Runs `fn` on the writer queue and waits for it.
  void onQueue(const std::function<void()>& fn) { _queue->sync(fn); }
  // Waits until every unit of work queued so far, and every unit those queued, has run.
  void drain() {
    do {
      _queue->sync([] {});
    } while (_pending.load() > 0);
  }

  int endOfSegmentCount() const {
    std::lock_guard lock(_mutex);
    return _endOfSegment;
  }
  int finalizeCount() const {
    std::lock_guard lock(_mutex);
    return _finalized;
  }
  int refusedCount() const {
    std::lock_guard lock(_mutex);
    return _refused;
  }
  std::vector<Error> errors() const {
    std::lock_guard lock(_mutex);
    return _errors;
  }
  int64_t queuedTotal() const { return _queuedTotal.load(); }

 private:
  explicit SinkTestDelegate(const std::string& label) : _queue(DispatchQueue::makeSerial(label)) {}

  template <class F>
  void bump(F&& f) {
    std::lock_guard lock(_mutex);
    f();
  }

  DispatchQueuePtr _queue;
  std::atomic<int64_t> _pending{0};
  std::atomic<int64_t> _queuedTotal{0};
  mutable std::mutex _mutex;
  int _endOfSegment = 0;
  int _finalized = 0;
  int _refused = 0;
  std::vector<Error> _errors;
};

}  // namespace brevant::testing
