/*
 * Follows logind over D-Bus and passes sleep and lock changes to registered observers. run()
 * queues the signal matches and the owner query, then alternates sd_bus_process with poll until
 * the wake descriptor fires or the connection fails. Replies arrive in the static handlers of Bus,
 * where a newly found owner starts two chains: one takes the sleep inhibitor, the other finds the
 * session and reads its lock hint. publish() copies the outcome under _mutex for status(), and
 * notify() calls the observers under _callMutex, which is always taken before _mutex.
 */
#include "Platform/System/LogindEventSource.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "Platform/LogSink.h"

namespace brevant {

namespace {
constexpr const char* kLogin1 = "org.freedesktop.login1";
constexpr const char* kLogin1Path = "/org/freedesktop/login1";
constexpr const char* kManagerIface = "org.freedesktop.login1.Manager";
constexpr const char* kSessionIface = "org.freedesktop.login1.Session";
constexpr const char* kPropertiesIface = "org.freedesktop.DBus.Properties";
constexpr const char* kDBus = "org.freedesktop.DBus";

// sd_bus_get_timeout gives an absolute CLOCK_MONOTONIC time in microseconds, so run() can subtract
// only a reading of the same clock in the same unit.
uint64_t monotonicUsec() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

// Prefers the error's message, then its name, then the errno text for r, which may have either
// sign since sd-bus returns negative errno values.
std::string errorText(const sd_bus_error* e, int r) {
  if (e && e->message) return e->message;
  if (e && e->name) return e->name;
  return std::strerror(r < 0 ? -r : r);
}
}  // namespace

// Lives on the source's thread only: every member is touched by that thread alone.
struct LogindEventSource::Bus {
  LogindEventSource* self = nullptr;
  sd_bus* bus = nullptr;
  std::string owner;  // unique name owning org.freedesktop.login1, empty when none
  int inhibitFd = -1;
  // True from sending Inhibit until its reply, so that a second request is not sent meanwhile.
  bool inhibitPending = false;
  // The last value PrepareForSleep carried. While it is true no inhibitor is asked for, and one
  // that arrives late is closed again.
  bool sleeping = false;
  std::string sessionPath;
  bool sessionPending = false;
  bool sessionMissingLogged = false;
  bool inhibitFailedLogged = false;
  bool locked = false;
  bool hintRead = false;  // the first LockedHint reply came: the session's matches are in place
  // One slot for each match on the session; releasing a slot removes its match.
  std::vector<sd_bus_slot*> sessionSlots;

  // The slots refer to the connection, so they are released before it is flushed and closed.
  ~Bus() {
    dropSession();
    releaseInhibitor();
    if (bus) sd_bus_flush_close_unref(bus);
  }

  // Takes the source's mutex because status() reads from other threads; `apply` must therefore not
  // lock it again.
  void setStatus(void (*apply)(Status&, const Bus&)) {
    std::lock_guard<std::mutex> lock(self->_mutex);
    apply(self->_status, *this);
  }
  void publish() {
    setStatus([](Status& s, const Bus& b) {
      s.ownerKnown = !b.owner.empty();
      s.inhibiting = b.inhibitFd >= 0;
      s.sessionWatched = !b.sessionPath.empty() && !b.sessionSlots.empty() && b.hintRead;
      s.locked = b.locked;
    });
  }

  // Messages carry the sender's unique name, such as ":1.7", so that is what `owner` stores and
  // what is compared. With no owner known, nothing matches.
  bool fromOwner(sd_bus_message* m) const {
    const char* sender = sd_bus_message_get_sender(m);
    return sender && !owner.empty() && owner == sender;
  }

  // --- the owner of org.freedesktop.login1
  static int onNameOwner(sd_bus_message* m, void* user, sd_bus_error*) {
    // An error reply, which the bus sends when nobody owns the name, is handled as an empty owner.
    // If logind starts later, onNameOwnerChanged brings its name.
    auto* b = static_cast<Bus*>(user);
    const char* name = nullptr;
    if (!sd_bus_message_is_method_error(m, nullptr) && sd_bus_message_read(m, "s", &name) >= 0 && name)
      b->ownerChanged(name);
    else
      b->ownerChanged("");
    return 0;
  }
  static int onNameOwnerChanged(sd_bus_message* m, void* user, sd_bus_error*) {
    auto* b = static_cast<Bus*>(user);
    const char* sender = sd_bus_message_get_sender(m);
    // Owner changes count only from the bus itself, since `owner` decides which of the other
    // signals are accepted.
    if (!sender || std::strcmp(sender, kDBus) != 0) return 0;
    const char *name = nullptr, *oldOwner = nullptr, *newOwner = nullptr;
    if (sd_bus_message_read(m, "sss", &name, &oldOwner, &newOwner) < 0 || !name) return 0;
    if (std::strcmp(name, kLogin1) != 0) return 0;
    b->ownerChanged(newOwner ? newOwner : "");
    return 0;
  }
  void ownerChanged(const std::string& newOwner) {
    // The query's reply and a change signal may both bring the same owner; the second must not
    // drop a working inhibitor and session.
    if (newOwner == owner) return;
    owner = newOwner;
    // The inhibitor and the session were given by the previous owner, so both are dropped and
    // asked for anew. `sleeping` is cleared too, because a sleep announced by the old owner would
    // otherwise keep takeInhibitor from asking.
    releaseInhibitor();
    dropSession();
    if (!owner.empty()) {
      sleeping = false;
      takeInhibitor();
      findSession();
    }
    publish();
  }

  // --- the sleep delay inhibitor
  void takeInhibitor() {
    if (owner.empty() || inhibitFd >= 0 || inhibitPending || sleeping) return;
    // The reply carries a file descriptor, and logind holds the sleep back until every copy of it
    // is closed or its own time limit passes.
    int r = sd_bus_call_method_async(bus, nullptr, kLogin1, kLogin1Path, kManagerIface, "Inhibit", onInhibit,
                                     this, "ssss", "sleep", "brevant_engine", "Handling the machine's sleep",
                                     "delay");
    if (r < 0)
      PLOG_WARN("Inhibit could not be sent: %s", std::strerror(-r));
    else
      inhibitPending = true;
  }
  static int onInhibit(sd_bus_message* m, void* user, sd_bus_error*) {
    auto* b = static_cast<Bus*>(user);
    b->inhibitPending = false;
    if (sd_bus_message_is_method_error(m, nullptr)) {
      if (!b->inhibitFailedLogged) {
        b->inhibitFailedLogged = true;
        PLOG_WARN("no sleep inhibitor: %s", errorText(sd_bus_message_get_error(m), 0).c_str());
      }
      return 0;
    }
    int fd = -1;
    if (sd_bus_message_read(m, "h", &fd) < 0 || fd < 0) return 0;
    // Close-on-exec keeps a started child program from inheriting a copy, which would go on
    // delaying the sleep after releaseInhibitor. The minimum of 3 stays clear of the standard
    // streams.
    const int own = fcntl(fd, F_DUPFD_CLOEXEC, 3);  // the message owns `fd`
    if (own < 0) return 0;
    // Things may have changed since the request: a sleep has begun or the owner is another one. A
    // descriptor kept then would delay a sleep already announced or belong to a logind that is
    // gone.
    if (b->sleeping || b->owner.empty() || b->inhibitFd >= 0 || !b->fromOwner(m)) {
      ::close(own);
      return 0;
    }
    b->inhibitFd = own;
    b->publish();
    return 0;
  }
  void releaseInhibitor() {
    if (inhibitFd >= 0) ::close(inhibitFd);
    inhibitFd = -1;
  }

  static int onPrepareForSleep(sd_bus_message* m, void* user, sd_bus_error*) {
    auto* b = static_cast<Bus*>(user);
    if (!b->fromOwner(m)) return 0;
    // sd-bus stores a D-Bus boolean in an int, so a bool must not be passed here. The value is
    // true before the sleep and false after the wake.
    int start = 0;
    if (sd_bus_message_read(m, "b", &start) < 0) return 0;
    b->sleeping = start != 0;
    b->self->notify(Kind::sleep, b->sleeping);
    // The observers have run: the machine may go now; awake again, the next sleep is held once more.
    if (b->sleeping)
      b->releaseInhibitor();
    else
      b->takeInhibitor();
    b->publish();
    return 0;
  }

  // --- this process's session and its lock
  void findSession() {
    // The lookup has up to two steps, by process id and then by XDG_SESSION_ID, and sessionPending
    // covers both. It starts again only when the owner changes.
    if (owner.empty() || sessionPending || !sessionPath.empty()) return;
    int r = sd_bus_call_method_async(bus, nullptr, kLogin1, kLogin1Path, kManagerIface, "GetSessionByPID",
                                     onSessionByPid, this, "u", uint32_t(getpid()));
    if (r >= 0) sessionPending = true;
  }
  static int onSessionByPid(sd_bus_message* m, void* user, sd_bus_error*) {
    auto* b = static_cast<Bus*>(user);
    b->sessionPending = false;
    const char* path = nullptr;
    if (!sd_bus_message_is_method_error(m, nullptr) && sd_bus_message_read(m, "o", &path) >= 0 && path) {
      b->watchSession(path);
      return 0;
    }
    // Not in a session of its own (a service, a test runner): the session of the desktop it was started in.
    const char* id = getenv("XDG_SESSION_ID");
    if (id && *id &&
        sd_bus_call_method_async(b->bus, nullptr, kLogin1, kLogin1Path, kManagerIface, "GetSession",
                                 onSessionById, b, "s", id) >= 0) {
      b->sessionPending = true;
      return 0;
    }
    b->noSession(errorText(sd_bus_message_get_error(m), 0));
    return 0;
  }
  static int onSessionById(sd_bus_message* m, void* user, sd_bus_error*) {
    auto* b = static_cast<Bus*>(user);
    b->sessionPending = false;
    const char* path = nullptr;
    if (!sd_bus_message_is_method_error(m, nullptr) && sd_bus_message_read(m, "o", &path) >= 0 && path)
      b->watchSession(path);
    else
      b->noSession(errorText(sd_bus_message_get_error(m), 0));
    return 0;
  }
  void noSession(const std::string& why) {
    if (sessionMissingLogged) return;
    sessionMissingLogged = true;
    PLOG_INFO("no login session for this process (%s): the screen lock is not observed", why.c_str());
  }
  void watchSession(const char* path) {
    // `path` points into the reply message and not into sessionPath, so clearing that first leaves
    // it intact.
    dropSession();
    sessionPath = path;
    // A match that could not be queued is left out; with no slot at all, publish() does not report
    // the session as watched.
    auto match = [&](const char* iface, const char* member, sd_bus_message_handler_t cb) {
      sd_bus_slot* slot = nullptr;
      if (sd_bus_match_signal_async(bus, &slot, nullptr, path, iface, member, cb, nullptr, this) >= 0)
        sessionSlots.push_back(slot);
    };
    match(kSessionIface, "Lock", onLock);
    match(kSessionIface, "Unlock", onUnlock);
    match(kPropertiesIface, "PropertiesChanged", onPropertiesChanged);
    // Asked after the matches are queued, so that a change in between is either in the reply or
    // arrives as a signal.
    readLockedHint();
    publish();
  }
  void dropSession() {
    for (sd_bus_slot* s : sessionSlots) sd_bus_slot_unref(s);
    sessionSlots.clear();
    sessionPath.clear();
    // Makes the next hint count as a starting state again, which is taken over without calling
    // observers.
    hintRead = false;
  }
  void readLockedHint() {
    if (sessionPath.empty()) return;
    sd_bus_call_method_async(bus, nullptr, kLogin1, sessionPath.c_str(), kPropertiesIface, "Get",
                             onLockedHint, this, "ss", kSessionIface, "LockedHint");
  }
  static int onLockedHint(sd_bus_message* m, void* user, sd_bus_error*) {
    auto* b = static_cast<Bus*>(user);
    if (sd_bus_message_is_method_error(m, nullptr) || !b->fromOwner(m)) return 0;
    int value = 0;
    if (sd_bus_message_enter_container(m, 'v', "b") < 0 || sd_bus_message_read(m, "b", &value) < 0) return 0;
    if (!b->hintRead) {
      // The state found at the start is no change: it is taken as it is.
      b->hintRead = true;
      b->locked = value != 0;
      b->publish();
      return 0;
    }
    // Later replies follow an invalidated LockedHint, so a different value is a real change and is
    // reported.
    b->setLocked(value != 0);
    return 0;
  }
  static int onLock(sd_bus_message* m, void* user, sd_bus_error*) {
    auto* b = static_cast<Bus*>(user);
    if (b->fromOwner(m) && b->isSession(m)) b->setLocked(true);
    return 0;
  }
  static int onUnlock(sd_bus_message* m, void* user, sd_bus_error*) {
    auto* b = static_cast<Bus*>(user);
    if (b->fromOwner(m) && b->isSession(m)) b->setLocked(false);
    return 0;
  }
  static int onPropertiesChanged(sd_bus_message* m, void* user, sd_bus_error*) {
    auto* b = static_cast<Bus*>(user);
    if (!b->fromOwner(m) || !b->isSession(m)) return 0;
    // The body is read strictly in order: the interface, a dictionary of changed values, then the
    // names of properties that changed without a value. Each entry must be read or skipped whole
    // and its container left, or the next read would fail.
    const char* iface = nullptr;
    if (sd_bus_message_read(m, "s", &iface) < 0 || !iface || std::strcmp(iface, kSessionIface) != 0) return 0;
    if (sd_bus_message_enter_container(m, 'a', "{sv}") < 0) return 0;
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* name = nullptr;
      if (sd_bus_message_read(m, "s", &name) < 0) return 0;
      if (name && std::strcmp(name, "LockedHint") == 0) {
        int value = 0;
        if (sd_bus_message_enter_container(m, 'v', "b") < 0 || sd_bus_message_read(m, "b", &value) < 0)
          return 0;
        sd_bus_message_exit_container(m);
        b->setLocked(value != 0);
      } else if (sd_bus_message_skip(m, "v") < 0) {
        return 0;
      }
      sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
    char** invalidated = nullptr;
    // sd_bus_message_read_strv allocates the array and its strings, so the loop runs to the end
    // and frees each one even after the name was found. An invalidated hint has no value here and
    // is fetched with a new call.
    if (sd_bus_message_read_strv(m, &invalidated) >= 0 && invalidated) {
      bool again = false;
      for (char** s = invalidated; *s; ++s) {
        again = again || std::strcmp(*s, "LockedHint") == 0;
        free(*s);
      }
      free(invalidated);
      if (again) b->readLockedHint();
    }
    return 0;
  }
  bool isSession(sd_bus_message* m) const {
    const char* path = sd_bus_message_get_path(m);
    return path && sessionPath == path;
  }
  // The Lock signal and the LockedHint change often report the same lock: the first sets the flag
  // and the second returns at once, so observers hear of it once. The status is published before
  // the observers run, so one that calls status() sees the new value.
  void setLocked(bool value) {
    if (value == locked) return;
    locked = value;
    publish();
    self->notify(Kind::screenLock, value);
  }
};

LogindEventSource::LogindEventSource(std::string address) : _address(std::move(address)) {
  // Made before the thread starts, because run() polls it.
  _wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  _thread.start("brevant.logind", [this] { run(); });
}

LogindEventSource::~LogindEventSource() {
  // The write ends the poll in run(), and the descriptor is closed only once the thread has ended,
  // so that poll never sees a closed or reused number.
  if (_wakeFd >= 0) {
    const uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(_wakeFd, &one, sizeof one);
  }
  _thread.waitForEnd();
  if (_wakeFd >= 0) ::close(_wakeFd);
}

void LogindEventSource::run() {
  // Handlers get the address of `b` as their user pointer, so it has to live as long as the
  // connection. Its destructor closes the connection on every return below.
  Bus b;
  b.self = this;
  int r = 0;
  if (_address.empty()) {
    r = sd_bus_open_system(&b.bus);
  } else {
    // For a given address the steps of sd_bus_open_system are done by hand; set_bus_client makes
    // the connection register with the bus and get a unique name.
    r = sd_bus_new(&b.bus);
    if (r >= 0) r = sd_bus_set_address(b.bus, _address.c_str());
    if (r >= 0) r = sd_bus_set_bus_client(b.bus, 1);
    if (r >= 0) r = sd_bus_start(b.bus);
  }
  if (r >= 0) {
    // Signals are matched from any sender; each handler checks that the sender owns the name.
    // No call here waits for the bus: a daemon that does not answer holds up nothing but this thread's
    // reports, and the destructor still ends it. The owner's answer comes after those of the matches.
    r = sd_bus_match_signal_async(b.bus, nullptr, nullptr, kLogin1Path, kManagerIface, "PrepareForSleep",
                                  Bus::onPrepareForSleep, nullptr, &b);
  }
  if (r >= 0) {
    // arg0 narrows the match to logind's name, so owner changes of other names do not wake this
    // thread.
    r = sd_bus_add_match_async(
        b.bus, nullptr,
        "type='signal',sender='org.freedesktop.DBus',path='/org/freedesktop/DBus',"
        "interface='org.freedesktop.DBus',member='NameOwnerChanged',arg0='org.freedesktop.login1'",
        Bus::onNameOwnerChanged, nullptr, &b);
  }
  if (r >= 0) {
    r = sd_bus_call_method_async(b.bus, nullptr, kDBus, "/org/freedesktop/DBus", kDBus, "GetNameOwner",
                                 Bus::onNameOwner, &b, "s", kLogin1);
  }
  if (r < 0) {
    PLOG_WARN("system bus not reachable (%s): sleep, wake and screen lock are not observed",
              std::strerror(-r));
    return;
  }
  {
    std::lock_guard<std::mutex> lock(_mutex);
    _status.connected = true;
  }

  for (;;) {
    r = sd_bus_process(b.bus, nullptr);
    if (r < 0) {
      PLOG_WARN("system bus connection lost (%s): sleep, wake and screen lock are no longer observed",
                std::strerror(-r));
      break;
    }
    // One call handles at most one message, so the loop polls only after a 0; polling earlier
    // could sleep on messages already read into the queue.
    if (r > 0) continue;
    const int events = sd_bus_get_events(b.bus);
    uint64_t until = UINT64_MAX;
    sd_bus_get_timeout(b.bus, &until);
    int timeoutMs = -1;
    if (until != UINT64_MAX) {
      const uint64_t now = monotonicUsec();
      // Rounded up, so that poll does not wake just before the time and spin: 1500 microseconds
      // become 2 ms. The cap of one minute keeps the value within an int, and waking early only
      // costs another round. A time already passed gives 0.
      timeoutMs = until > now ? int(std::min<uint64_t>((until - now + 999) / 1000, 60000)) : 0;
    }
    pollfd fds[2] = {{sd_bus_get_fd(b.bus), short(events < 0 ? POLLIN : events), 0}, {_wakeFd, POLLIN, 0}};
    // After an interrupted poll, revents still holds its initial 0, so the loop simply goes round
    // again.
    if (::poll(fds, 2, timeoutMs) < 0 && errno != EINTR) break;
    if (fds[1].revents) break;
  }
  // The observers stay registered after the loop ends but get no more events. The reset keeps
  // status() from showing an inhibitor or session that goes away with `b`.
  std::lock_guard<std::mutex> lock(_mutex);
  _status = Status{};
}

uint64_t LogindEventSource::add(Kind kind, std::function<void(bool)> observer) {
  std::lock_guard<std::mutex> lock(_mutex);
  // Tokens start at 1 and rise, so the map's order, which notify() follows, is the order of
  // registration.
  const uint64_t token = _nextToken++;
  _observers.emplace(token, std::make_pair(kind, std::move(observer)));
  return token;
}

uint64_t LogindEventSource::addScreenLockObserver(std::function<void(bool locked)> observer) {
  return add(Kind::screenLock, std::move(observer));
}

uint64_t LogindEventSource::addSleepObserver(std::function<void(bool sleeping)> observer) {
  return add(Kind::sleep, std::move(observer));
}

void LogindEventSource::removeObserver(uint64_t token) {
  // Locked in the same order as in notify(), which rules out a deadlock between the two. Once this
  // returns on another thread, the observer is not running and will not be called again, so what
  // it refers to may be destroyed.
  std::lock_guard<std::recursive_mutex> calls(_callMutex);
  std::lock_guard<std::mutex> lock(_mutex);
  _observers.erase(token);
}

LogindEventSource::Status LogindEventSource::status() const {
  std::lock_guard<std::mutex> lock(_mutex);
  return _status;
}

void LogindEventSource::notify(Kind kind, bool value) {
  std::lock_guard<std::recursive_mutex> calls(_callMutex);
  // The tokens are collected first, and each observer is looked up and copied just before its
  // call, so _mutex is free while it runs. An observer may thus add or remove observers or call
  // status(); one added during the round first hears the next event.
  std::vector<uint64_t> tokens;
  {
    std::lock_guard<std::mutex> lock(_mutex);
    for (auto& [token, entry] : _observers)
      if (entry.first == kind) tokens.push_back(token);
  }
  for (uint64_t token : tokens) {
    std::function<void(bool)> observer;
    {
      std::lock_guard<std::mutex> lock(_mutex);
      auto it = _observers.find(token);
      if (it == _observers.end()) continue;  // removed by an earlier observer
      observer = it->second.second;
    }
    // An exception must not leave here: it would pass through sd-bus's C code and keep the
    // remaining observers from being called.
    try {
      observer(value);
    } catch (...) {
      PLOG_WARN("a %s observer failed", kind == Kind::sleep ? "sleep" : "screen lock");
    }
  }
}

std::shared_ptr<SystemEventSource> SystemEventSource::system() {
  // Made on first use and never destroyed: its thread may be reporting while the process exits.
  static auto* source = new std::shared_ptr<SystemEventSource>(std::make_shared<LogindEventSource>());
  return *source;
}

}  // namespace brevant
