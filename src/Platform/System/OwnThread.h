// The thread an object starts for its own work and waits for in its destructor. It runs detached, so
// that one that ended by itself (its server gone) while its object lives on is not a thread left
// unjoined. Started and waited for by the owning object's thread.
#pragma once

#include <pthread.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace brevant {

class OwnThread {
 public:
  // `name`: at most 15 characters.
  void start(std::string name, std::function<void()> body) {
    auto state = std::make_shared<State>();
    _state = state;
    std::thread t([state, name = std::move(name), body = std::move(body)] {
      pthread_setname_np(pthread_self(), name.c_str());
      body();
      std::lock_guard<std::mutex> lock(state->mutex);
      state->done = true;
      state->cv.notify_all();
    });
    _id = t.get_id();
    t.detach();
  }
  // On the thread itself (false before the start).
  bool isCurrent() const { return _state && std::this_thread::get_id() == _id; }
  // Returns once the body has returned; at once on the thread itself or when never started.
  void waitForEnd() {
    if (!_state || std::this_thread::get_id() == _id) return;
    std::unique_lock<std::mutex> lock(_state->mutex);
    _state->cv.wait(lock, [&] { return _state->done; });
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
  };
  std::shared_ptr<State> _state;
  std::thread::id _id;
};

}  // namespace brevant
