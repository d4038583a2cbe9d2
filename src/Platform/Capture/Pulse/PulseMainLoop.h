// The one PulseAudio threaded main loop of a server, shared by the source list and every record stream
// (reference counted: it ends with its last user). Its context connects lazily and again after the
// server went away, never autospawning a server and never waiting on the server longer than the loop's
// wait bound (3 s for the shared loops).
//
// Everything on the context and its streams is done under Lock; callbacks run on the loop's own
// thread with the lock held, so they must not block.
#pragma once

#include <pulse/context.h>
#include <pulse/operation.h>
#include <pulse/thread-mainloop.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace brevant {

class PulseMainLoop {
 public:
  // What a source listener hears, on the loop thread.
  enum class SourceEvent { added, removed, changed, serverUp, serverGone };
  using SourceListener = std::function<void(SourceEvent event, uint32_t index)>;

  static constexpr double kWaitSeconds = 3;

  // The loop for a server ("" the default one: $PULSE_SERVER, the user's runtime folder).
  static std::shared_ptr<PulseMainLoop> shared(const std::string& server = "");
  // `waitSeconds`: the longest wait for the server's answer to anything asked through this loop.
  explicit PulseMainLoop(std::string server, double waitSeconds = kWaitSeconds);
  ~PulseMainLoop();
  PulseMainLoop(const PulseMainLoop&) = delete;
  PulseMainLoop& operator=(const PulseMainLoop&) = delete;

  class Lock {
   public:
    explicit Lock(PulseMainLoop& loop);
    ~Lock();
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    pa_threaded_mainloop* _loop;
    bool _held;
  };

  // The connected context, connecting first when needed; null when no server answers within the wait
  // bound (logged once until a connection succeeds again). Lock held.
  pa_context* connect();
  // Waits until `done` holds or the wait bound passes; true when it holds. Whatever makes `done` hold
  // must signal(): nothing else wakes the wait. Lock held, not on the loop thread.
  bool wait(const std::function<bool()>& done);
  // Runs an operation to its end (its completion wakes the wait); false when it failed, the context
  // broke, or the wait bound passed (the operation is then cancelled). Takes the operation's reference.
  // Lock held.
  bool run(pa_operation* operation);
  // Wakes every waiter; for callbacks.
  void signal();

  // Source events of the server (new, removed, changed) and the connection's coming and going.
  uint64_t addSourceListener(SourceListener listener);
  void removeSourceListener(uint64_t token);

  bool inLoopThread() const;
  const std::string& server() const { return _server; }

 private:
  static void onContextState(pa_context* context, void* self);
  static void onSubscription(pa_context* context, pa_subscription_event_type_t type, uint32_t index, void* self);
  void notify(SourceEvent event, uint32_t index);
  void dropContext();

  const std::string _server;
  const double _waitSeconds;
  pa_threaded_mainloop* _loop = nullptr;
  pa_context* _context = nullptr;  // under the loop's lock
  bool _warned = false;            // under the loop's lock
  bool _wasReady = false;          // under the loop's lock: _context has been connected

  std::mutex _listenersMutex;
  std::map<uint64_t, SourceListener> _listeners;
  uint64_t _nextToken = 1;
};
using PulseMainLoopPtr = std::shared_ptr<PulseMainLoop>;

}  // namespace brevant
