/*
 * Moves reports from whichever thread raises them to JavaScript callbacks. dispatch queues an
 * entry and wakes the JavaScript thread, where callJs leads to invokeAllPending, which takes the
 * whole queue and delivers it entry by entry. _awaiting counts the operations still owed an
 * outcome and decides whether the thread-safe function keeps the event loop alive. _lock is never
 * held while a callback runs, so a callback may dispatch or close.
 */
#include "Node/DeliveryChannel.h"

#include <vector>

#include "Node/NodeConvert.h"
#include "Node/NodeValues.h"

namespace brevant::node {

std::shared_ptr<DeliveryChannel> DeliveryChannel::create(napi_env env, const std::string& name) {
  std::shared_ptr<DeliveryChannel> channel(new DeliveryChannel(env));
  napi_value resourceName = makeString(env, name);
  if (!resourceName) return nullptr;
  // The function's finaliser holds the channel, so that a call already queued finds it alive.
  auto* holder = new std::shared_ptr<DeliveryChannel>(channel);
  napi_threadsafe_function tsfn = nullptr;
  if (napi_create_threadsafe_function(env, nullptr, nullptr, resourceName, 0, 1, holder, finalize,
                                      channel.get(), callJs, &tsfn) != napi_ok) {
    delete holder;
    return nullptr;
  }
  // A new thread-safe function is referenced and would keep Node running; with _awaiting at 0 it
  // must start unreferenced.
  napi_unref_threadsafe_function(env, tsfn);
  channel->_tsfn = tsfn;
  return channel;
}

DeliveryChannel::~DeliveryChannel() = default;

bool DeliveryChannel::setCallbacks(napi_value success, napi_value error, napi_value event) {
  // Same order as Target, whose value indexes _callbacks in deliver. If a later reference fails,
  // the earlier ones stay in place until close() deletes them.
  napi_value fns[3] = {success, error, event};
  for (int i = 0; i < 3; ++i)
    if (napi_create_reference(_env, fns[i], 1, &_callbacks[i]) != napi_ok) return false;
  return true;
}

void DeliveryChannel::dispatch(Target target, std::optional<Value> value, bool report) {
  std::lock_guard<std::mutex> lock(_lock);
  if (_closed || !_tsfn) return;
  // Three reports queued before the JavaScript thread gets to run cause one wake-up, sent by the
  // first. If that wake-up fails the queue is emptied, because an entry left behind would make
  // later calls believe one is already on its way.
  const bool wake = _queue.empty();
  _queue.push_back(Pending{target, std::move(value), report});
  // Wake-ups are merged: one call drains everything queued before it runs.
  if (wake && napi_call_threadsafe_function(_tsfn, nullptr, napi_tsfn_nonblocking) != napi_ok) _queue.clear();
}

void DeliveryChannel::expectReport() {
  std::lock_guard<std::mutex> lock(_lock);
  if (_closed || !_tsfn) return;
  // Only the step from 0 to 1 takes the reference and only the step back to 0 drops it: two
  // operations give 1, 2, then 1, 0, with one ref and one unref.
  if (_awaiting++ == 0) napi_ref_threadsafe_function(_env, _tsfn);
}

void DeliveryChannel::reportArrived() {
  std::lock_guard<std::mutex> lock(_lock);
  if (_awaiting == 0) return;
  if (--_awaiting == 0 && _tsfn && !_closed) napi_unref_threadsafe_function(_env, _tsfn);
}

size_t DeliveryChannel::pendingCount() const {
  std::lock_guard<std::mutex> lock(_lock);
  return _queue.size();
}

bool DeliveryChannel::isClosed() const {
  std::lock_guard<std::mutex> lock(_lock);
  return _closed;
}

void DeliveryChannel::close() {
  for (auto& ref : _callbacks) {
    if (ref) napi_delete_reference(_env, ref);
    ref = nullptr;
  }
  // Declared before the lock so that it is destroyed after it: the dropped values are freed with
  // _lock already released.
  std::deque<Pending> dropped;
  std::lock_guard<std::mutex> lock(_lock);
  _closed = true;
  dropped.swap(_queue);
  if (_tsfn) napi_release_threadsafe_function(_tsfn, napi_tsfn_abort);
  _tsfn = nullptr;
}

// Node calls this once the thread-safe function is finished, after close() or at the environment's
// teardown. In the second case close() has not run, so the same state is cleared here.
void DeliveryChannel::finalize(napi_env env, void* data, void*) {
  auto* holder = static_cast<std::shared_ptr<DeliveryChannel>*>(data);
  {
    DeliveryChannel& c = **holder;
    std::lock_guard<std::mutex> lock(c._lock);
    c._closed = true;
    c._tsfn = nullptr;
    c._queue.clear();
  }
  if (env) {
    for (auto& ref : (*holder)->_callbacks) {
      if (ref) napi_delete_reference(env, ref);
      ref = nullptr;
    }
  }
  delete holder;
}

void DeliveryChannel::callJs(napi_env env, napi_value, void* context, void*) {
  if (!env) return;  // the environment is going away
  static_cast<DeliveryChannel*>(context)->invokeAllPending(env);
}

void DeliveryChannel::invokeAllPending(napi_env env) {
  // Keeps the channel while callbacks run: one of them may let the proxy go.
  auto self = shared_from_this();
  std::deque<Pending> batch;
  {
    std::lock_guard<std::mutex> lock(_lock);
    // Leaves the queue empty, so a report dispatched during the deliveries sends a new wake-up and
    // is handled in a later batch.
    batch.swap(_queue);
  }
  for (auto& p : batch) {
    {
      // Checked before each entry, since the callback just run may have closed the channel; the
      // rest of the batch is then dropped.
      std::lock_guard<std::mutex> lock(_lock);
      if (_closed) return;
    }
    napi_handle_scope scope;
    if (napi_open_handle_scope(env, &scope) != napi_ok) return;
    deliver(env, p);
    napi_close_handle_scope(env, scope);
    // Counted only after the callback has returned. If the callback starts another operation,
    // _awaiting goes 1, 2, 1 and the reference is held throughout.
    if (p.report) reportArrived();
  }
}

void DeliveryChannel::deliver(napi_env env, Pending& p) {
  Target target = p.target;
  napi_value arg = nullptr;
  if (p.value) {
    const Value& v = *p.value;
    if (isValidJsonDocument(v)) {
      arg = toJs(env, v);
      if (!arg) {
        // The failed conversion may leave an exception pending, which would make the following
        // calls fail; it is cleared and the error callback gets the report instead.
        napi_value ignored;
        napi_get_and_clear_last_exception(env, &ignored);
        systemLog("dispatch - failed to parse json - could not build the value");
        arg = generateErrorValue(env, "SerializationError", "Invalid input for dispatch method");
        target = Target::error;
      }
    } else if (v.is_string()) {
      arg = makeString(env, v.get_ref<const std::string&>());
    } else if (v.is_boolean()) {
      // Booleans reach the callback as the numbers 1 and 0.
      napi_create_double(env, v.get<bool>() ? 1 : 0, &arg);
    } else if (v.is_number()) {
      napi_create_double(env, v.get<double>(), &arg);
    } else if (v.is_null()) {
      napi_get_null(env, &arg);
    } else {
      arg = makeString(env, describe(v));
    }
    if (!arg) return;
  }
  // A delivery without a value gets here with arg null and calls the function with no arguments,
  // unlike a JSON null, which is passed as one.
  napi_ref ref = _callbacks[static_cast<int>(target)];
  if (!ref) return;
  napi_value fn, global, result;
  if (napi_get_reference_value(env, ref, &fn) != napi_ok || !fn) return;
  if (napi_get_global(env, &global) != napi_ok) return;
  const napi_status s = napi_call_function(env, global, fn, arg ? 1 : 0, arg ? &arg : nullptr, &result);
  if (s == napi_pending_exception) {
    // An exception of the application's callback takes the course of any uncaught exception.
    napi_value error;
    if (napi_get_and_clear_last_exception(env, &error) == napi_ok) napi_fatal_exception(env, error);
  }
}

}  // namespace brevant::node
