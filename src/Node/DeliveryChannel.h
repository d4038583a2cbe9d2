// Carries a proxy's reports from the engine's threads to the JavaScript thread, in the order they were
// queued, through one thread-safe function.
//
// dispatch() runs on any thread; everything else on the JavaScript thread of the proxy's environment.
// The thread-safe function is referenced while an operation waits for its report and unreferenced
// otherwise, so a script that is done exits by itself. After close() (the proxy is gone) or the
// environment's teardown, reports are dropped; the engine never calls the function after its release
// (both happen under the queue lock).
#pragma once

#include <node_api.h>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "Platform/Value.h"

namespace brevant::node {

class DeliveryChannel : public std::enable_shared_from_this<DeliveryChannel> {
 public:
  enum class Target { success, error, event };

  // Null when the thread-safe function cannot be made.
  static std::shared_ptr<DeliveryChannel> create(napi_env env, const std::string& name);
  ~DeliveryChannel();

  // The three callbacks (held by strong references until close()).
  bool setCallbacks(napi_value success, napi_value error, napi_value event);

  // Queues a delivery; `report` marks the outcome of an operation, which ends one wait (see
  // expectReport). A report the engine raises on its own ends none and starts none. Any thread.
  void dispatch(Target target, std::optional<Value> value, bool report);

  // An operation was started whose outcome is still to come: Node is kept alive until every started
  // operation's outcome has been delivered.
  void expectReport();

  // Drops what is queued and releases the thread-safe function; nothing is delivered afterwards.
  void close();

  // Number of deliveries queued and not yet run, and whether the channel is closed (tests).
  size_t pendingCount() const;
  bool isClosed() const;

 private:
  struct Pending {
    Target target;
    std::optional<Value> value;
    bool report;
  };

  explicit DeliveryChannel(napi_env env) : _env(env) {}
  static void callJs(napi_env env, napi_value, void* context, void*);
  static void finalize(napi_env env, void* data, void* hint);
  void invokeAllPending(napi_env env);
  void deliver(napi_env env, Pending& p);
  void reportArrived();

  napi_env _env;
  mutable std::mutex _lock;  // guards _queue, _tsfn and _closed
  std::deque<Pending> _queue;
  napi_threadsafe_function _tsfn = nullptr;
  bool _closed = false;
  // JavaScript thread only.
  napi_ref _callbacks[3] = {nullptr, nullptr, nullptr};
  size_t _awaiting = 0;
};

}  // namespace brevant::node
