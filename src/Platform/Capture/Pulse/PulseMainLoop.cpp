/*
 * Runs a PulseAudio threaded main loop, keeps one server connection on it and passes source events
 * to listeners. The library calls back on the loop's thread with the loop's lock held; other
 * threads take that lock through Lock before they use connect, wait or run. Both connect and run
 * sleep in wait, which tests its condition again whenever a callback signals.
 */
#include "Platform/Capture/Pulse/PulseMainLoop.h"

#include <pulse/error.h>
#include <pulse/mainloop-api.h>
#include <pulse/subscribe.h>
#include <pulse/timeval.h>

#include "Platform/Error.h"
#include "Platform/LogSink.h"

namespace brevant {

namespace {

std::mutex gSharedMutex;
std::map<std::string, std::weak_ptr<PulseMainLoop>>& sharedLoops() {
  // Never destroyed, so it can still be used while other static objects go at exit.
  static auto* loops = new std::map<std::string, std::weak_ptr<PulseMainLoop>>();
  return *loops;
}

bool finalState(pa_context_state_t s) { return s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED; }

}  // namespace

std::shared_ptr<PulseMainLoop> PulseMainLoop::shared(const std::string& server) {
  std::lock_guard lock(gSharedMutex);
  auto& slot = sharedLoops()[server];
  // The map holds weak pointers: a loop ends with its last user, and the next call for that server
  // fills the slot again.
  if (auto loop = slot.lock()) return loop;
  auto loop = std::make_shared<PulseMainLoop>(server);
  slot = loop;
  return loop;
}

PulseMainLoop::PulseMainLoop(std::string server, double waitSeconds)
    : _server(std::move(server)), _waitSeconds(waitSeconds) {
  _loop = pa_threaded_mainloop_new();
  if (!_loop) throw PlatformException("PulseAudio: cannot make a main loop");
  pa_threaded_mainloop_set_name(_loop, "pulse-loop");
  if (pa_threaded_mainloop_start(_loop) < 0) {
    pa_threaded_mainloop_free(_loop);
    throw PlatformException("PulseAudio: cannot start the main loop");
  }
}

PulseMainLoop::~PulseMainLoop() {
  {
    // The lock covers only the dropping of the context. It has to be released before the stop,
    // which waits for a thread that needs the lock to finish.
    Lock lock(*this);
    dropContext();
  }
  pa_threaded_mainloop_stop(_loop);
  pa_threaded_mainloop_free(_loop);
}

PulseMainLoop::Lock::Lock(PulseMainLoop& loop)
    : _loop(loop._loop), _held(!pa_threaded_mainloop_in_thread(loop._loop)) {
  if (_held) pa_threaded_mainloop_lock(_loop);
}

PulseMainLoop::Lock::~Lock() {
  if (_held) pa_threaded_mainloop_unlock(_loop);
}

bool PulseMainLoop::inLoopThread() const { return pa_threaded_mainloop_in_thread(_loop); }

void PulseMainLoop::signal() { pa_threaded_mainloop_signal(_loop, 0); }

void PulseMainLoop::dropContext() {
  if (!_context) return;
  _wasReady = false;
  // The callbacks come off before the disconnect, which changes the context's state and would
  // otherwise call onContextState from in here.
  pa_context_set_state_callback(_context, nullptr, nullptr);
  pa_context_set_subscribe_callback(_context, nullptr, nullptr);
  pa_context_disconnect(_context);
  pa_context_unref(_context);
  _context = nullptr;
  signal();  // a connect() waiting on the dropped context sees it ended
}

// Returns a ready context, or null when none can be had. The caller holds the lock, which is
// released during the waits, so _context may be different after each of them. On the loop's own
// thread nothing can be waited for, so only a connection that is already ready is returned there.
pa_context* PulseMainLoop::connect() {
  if (_context && pa_context_get_state(_context) == PA_CONTEXT_READY) return _context;
  if (_context && !finalState(pa_context_get_state(_context))) {
    // A connection under way (another thread started it): wait for it.
    wait([this] {
      if (!_context) return true;
      const auto s = pa_context_get_state(_context);
      return s == PA_CONTEXT_READY || finalState(s);
    });
    if (_context && pa_context_get_state(_context) == PA_CONTEXT_READY) return _context;
  }
  dropContext();

  pa_mainloop_api* api = pa_threaded_mainloop_get_api(_loop);
  _context = pa_context_new(api, "brevant_engine");
  if (!_context) return nullptr;
  // Held on our own: another thread may replace _context while this one waits.
  pa_context* const context = pa_context_ref(_context);
  pa_context_set_state_callback(context, &PulseMainLoop::onContextState, this);
  std::string failure;
  if (pa_context_connect(context, _server.empty() ? nullptr : _server.c_str(), PA_CONTEXT_NOAUTOSPAWN,
                         nullptr) < 0) {
    failure = pa_strerror(pa_context_errno(context));
  } else {
    const bool settled = wait([context] {
      const auto s = pa_context_get_state(context);
      return s == PA_CONTEXT_READY || finalState(s);
    });
    if (!settled) {
      failure = "no answer in time";
    } else if (pa_context_get_state(context) != PA_CONTEXT_READY) {
      failure = pa_strerror(pa_context_errno(context));
    }
  }
  // If another thread put its own context in place during the wait, that one is left alone and
  // returned only when ready.
  const bool current = context == _context;
  pa_context_unref(context);
  if (!current) return _context && pa_context_get_state(_context) == PA_CONTEXT_READY ? _context : nullptr;
  if (!failure.empty()) {
    // One warning per outage: the flag is cleared again by the next successful connection.
    if (!_warned) {
      PLOG_WARN("PulseAudio: no sound server%s%s (%s): no microphones", _server.empty() ? "" : " at ",
                _server.c_str(), failure.c_str());
      _warned = true;
    }
    dropContext();
    return nullptr;
  }
  _warned = false;
  _wasReady = true;
  pa_context_set_subscribe_callback(_context, &PulseMainLoop::onSubscription, this);
  // The answer is not waited for; giving up the reference does not cancel the request.
  if (pa_operation* op = pa_context_subscribe(_context, PA_SUBSCRIPTION_MASK_SOURCE, nullptr, nullptr))
    pa_operation_unref(op);
  PLOG_INFO("PulseAudio: connected to %s", pa_context_get_server(_context));
  notify(SourceEvent::serverUp, PA_INVALID_INDEX);
  return _context;
}

namespace {
// Lives on the stack of wait, which frees the timer before it returns so that onExpiry cannot
// reach it afterwards.
struct Expiry {
  PulseMainLoop* loop;
  bool expired = false;
};
void onExpiry(pa_mainloop_api*, pa_time_event*, const struct timeval*, void* userdata) {
  auto* e = static_cast<Expiry*>(userdata);
  e->expired = true;
  e->loop->signal();
}
void onOperationState(pa_operation*, void* loop) {
  static_cast<PulseMainLoop*>(loop)->signal();
}
}  // namespace

// Needs the lock, which is given up while sleeping. A signal wakes every waiter whatever it was
// meant for, hence the loop around the condition. The last call of done decides, so a condition
// met just as the time runs out still counts.
bool PulseMainLoop::wait(const std::function<bool()>& done) {
  if (done()) return true;
  if (inLoopThread()) return false;  // the loop cannot wait for itself
  Expiry expiry{this};
  struct timeval tv;
  pa_gettimeofday(&tv);
  pa_timeval_add(&tv, pa_usec_t(_waitSeconds * 1e6));
  pa_mainloop_api* api = pa_threaded_mainloop_get_api(_loop);
  pa_time_event* timer = api->time_new(api, &tv, &onExpiry, &expiry);
  while (!done() && !expiry.expired) pa_threaded_mainloop_wait(_loop);
  api->time_free(timer);
  return done();
}

// Takes over the caller's reference to the operation. Null gives false, so the result of a request
// that could not be made can be passed straight in.
bool PulseMainLoop::run(pa_operation* operation) {
  if (!operation) return false;
  // The operation's end wakes the wait, also for operations whose own callback is none or does not
  // signal (a cork's).
  pa_operation_set_state_callback(operation, &onOperationState, this);
  pa_context* context = _context;
  // Also ends when the connection is no longer ready, as no answer can come then.
  const bool finished = wait([&] {
    return pa_operation_get_state(operation) != PA_OPERATION_RUNNING ||
           (context && pa_context_get_state(context) != PA_CONTEXT_READY);
  });
  const bool ok = finished && pa_operation_get_state(operation) == PA_OPERATION_DONE;
  pa_operation_set_state_callback(operation, nullptr, nullptr);
  // After a timeout the operation is cancelled, so its callback does not run later with data the
  // caller has let go.
  if (pa_operation_get_state(operation) == PA_OPERATION_RUNNING) pa_operation_cancel(operation);
  pa_operation_unref(operation);
  return ok;
}

void PulseMainLoop::onContextState(pa_context* context, void* userdata) {
  auto* self = static_cast<PulseMainLoop*>(userdata);
  const auto state = pa_context_get_state(context);
  // Only the loss of a current connection that had been ready is announced; a failed attempt shows
  // in the result of connect. Clearing the flag keeps a second final state from announcing it
  // twice.
  if (finalState(state) && context == self->_context && self->_wasReady) {
    self->_wasReady = false;
    // The server went away (or refused us); the next connect() starts afresh.
    self->notify(SourceEvent::serverGone, PA_INVALID_INDEX);
  }
  self->signal();
}

void PulseMainLoop::onSubscription(pa_context*, pa_subscription_event_type_t type, uint32_t index,
                                   void* userdata) {
  auto* self = static_cast<PulseMainLoop*>(userdata);
  // One value packs the kind of object and the kind of event, so each is masked out in turn.
  if ((type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK) != PA_SUBSCRIPTION_EVENT_SOURCE) return;
  switch (type & PA_SUBSCRIPTION_EVENT_TYPE_MASK) {
    case PA_SUBSCRIPTION_EVENT_NEW:
      self->notify(SourceEvent::added, index);
      break;
    case PA_SUBSCRIPTION_EVENT_REMOVE:
      self->notify(SourceEvent::removed, index);
      break;
    default:
      self->notify(SourceEvent::changed, index);
      break;
  }
}

// Listeners run on the calling thread: the loop's for subscription events, the connecting thread
// for serverUp. The list stays locked throughout, so a removal from another thread waits for the
// round to end and its listener is not called afterwards.
void PulseMainLoop::notify(SourceEvent event, uint32_t index) {
  std::lock_guard lock(_listenersMutex);
  for (auto& [token, listener] : _listeners) listener(event, index);
}

uint64_t PulseMainLoop::addSourceListener(SourceListener listener) {
  std::lock_guard lock(_listenersMutex);
  const uint64_t token = _nextToken++;
  _listeners.emplace(token, std::move(listener));
  return token;
}

void PulseMainLoop::removeSourceListener(uint64_t token) {
  std::lock_guard lock(_listenersMutex);
  _listeners.erase(token);
}

}  // namespace brevant
