// The presentation program on Linux: LibreOffice Impress, reached over UNO through the module
// libbrevant_impress_uno.so (loaded on first use). It attaches only to an office that this user runs:
// the office's single-instance pipe must accept a connection from a peer of our own user id; a UNO accept
// is then handed to that office by a second soffice with the same user installation, which passes its
// arguments on and exits. No office is ever started: a hand-over that does not exit at once is killed.
// The office counts as running once found; the hand-over and the connect run on a queue of their own, and
// until the bridge is up the queries give nothing. Every remote call runs on the worker queue
// "com.tesmora.brevant.impress" and is bounded in time; a call that does not answer drops the connection.
// Callers on any thread, at the same time: no lock is held while a caller waits for its call, so each
// waits at most one bound.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/LogSink.h"
#include "Platform/Scripting/ImpressBridge.h"
#include "Platform/Scripting/PresentationApp.h"
#include "Platform/Window/WindowList.h"

extern char** environ;

namespace brevant {

// The name the slide controller asks for: this backend, the Impress of the user's running office.
const char* const kPresentationAppIdentifier = "org.libreoffice.Impress";

namespace {

constexpr double kCallTimeoutSeconds = 3.0;
constexpr double kConnectTimeoutSeconds = 5.0;
// An office still starting answers the hand-over only once it is up.
constexpr double kHandOverTimeoutSeconds = 20.0;
constexpr double kLookAgainSeconds = 1.0;
constexpr double kHandOverRetrySeconds = 30.0;

struct PeerCred {
  pid_t pid = 0;
  uid_t uid = 0;
};

// Connects to a listening UNIX socket without blocking and gives its peer; nothing when it does not
// accept (a stale socket file of an office that ended).
std::optional<PeerCred> peerOfSocket(const std::string& path) {
  sockaddr_un addr{};
  if (path.size() >= sizeof addr.sun_path) return std::nullopt;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::nullopt;
  std::optional<PeerCred> out;
  if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.pid > 0)
      out = PeerCred{cred.pid, cred.uid};
  }
  close(fd);
  return out;
}

// Where offices put their pipes: $OSL_SOCKET_PATH when set, /tmp, /var/tmp.
std::vector<std::string> socketFolders() {
  std::vector<std::string> dirs;
  if (const char* p = getenv("OSL_SOCKET_PATH"); p && *p) dirs.emplace_back(p);
  dirs.emplace_back("/tmp");
  dirs.emplace_back("/var/tmp");
  return dirs;
}

// The offices of this user whose single-instance pipe accepts.
std::vector<OfficeProcess> findUserOffices() {
  std::vector<OfficeProcess> offices;
  const uid_t me = getuid();
  const std::string prefix = "OSL_PIPE_" + std::to_string(me) + "_SingleOfficeIPC_";
  for (const std::string& folder : socketFolders()) {
    DIR* d = opendir(folder.c_str());
    if (!d) continue;
    std::vector<std::string> candidates;
    while (dirent* e = readdir(d)) {
      if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0)
        candidates.push_back(folder + "/" + e->d_name);
    }
    closedir(d);
    for (const std::string& path : candidates) {
      struct stat st {};
      if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != me) continue;
      auto peer = peerOfSocket(path);
      if (peer && peer->uid == me) offices.push_back(OfficeProcess{int64_t(peer->pid), folder});
    }
  }
  return offices;
}

std::vector<std::string> commandLineOf(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  return args;
}

std::string launcherOf(pid_t pid) {
  char buf[4096];
  const ssize_t n = readlink(("/proc/" + std::to_string(pid) + "/exe").c_str(), buf, sizeof buf - 1);
  if (n <= 0) return {};
  std::string exe(buf, size_t(n));
  const std::string dir = exe.substr(0, exe.rfind('/'));
  for (const char* name : {"/soffice", "/oosplash"}) {
    if (access((dir + name).c_str(), X_OK) == 0) return dir + name;
  }
  return exe;
}

// Runs a second soffice that hands "--accept" to the running office. True when it exited by itself in
// time; one that keeps running would be an office of its own and is killed.
bool handOverAccept(const OfficeProcess& office, const std::string& pipeName) {
  const std::string launcher = launcherOf(pid_t(office.pid));
  if (launcher.empty()) return false;
  std::vector<std::string> args{launcher};
  for (const std::string& a : commandLineOf(pid_t(office.pid))) {
    // The user installation decides which office's single-instance pipe the hand-over finds.
    if (a.rfind("-env:UserInstallation=", 0) == 0 || a.rfind("--env:UserInstallation=", 0) == 0)
      args.push_back(a);
  }
  args.push_back("--accept=pipe,name=" + pipeName + ";urp;");
  args.push_back("--norestore");
  args.push_back("--nodefault");  // else the office opens its start centre for the request
  args.push_back("--nologo");
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2})
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t child = -1;
  const int rc = posix_spawn(&child, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    PLOG_WARN("cannot run %s: %s", argv[0], strerror(rc));
    return false;
  }
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(kHandOverTimeoutSeconds);
  while (std::chrono::steady_clock::now() < end) {
    int status = 0;
    const pid_t r = waitpid(child, &status, WNOHANG);
    if (r == child || (r < 0 && errno == ECHILD)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  PLOG_WARN("the office did not take the UNO accept; stopping the hand-over");
  kill(-child, SIGKILL);
  int status = 0;
  waitpid(child, &status, 0);
  return false;
}

// The UNO module, loaded once per process from the folder of the module that holds this code.
using CreateFn = impress::Bridge* (*)();
using BridgeMaker = std::function<impress::Bridge*()>;
CreateFn loadModule() {
  static std::once_flag once;
  static CreateFn create = nullptr;
  std::call_once(once, [] {
    std::string path = "libbrevant_impress_uno.so";
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&loadModule), &info) && info.dli_fname) {
      std::string self = info.dli_fname;
      if (auto slash = self.rfind('/'); slash != std::string::npos) path = self.substr(0, slash + 1) + path;
    }
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) handle = dlopen("libbrevant_impress_uno.so", RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      PLOG_INFO("no UNO runtime: %s", dlerror());
      return;
    }
    create = reinterpret_cast<CreateFn>(dlsym(handle, "brevant_impress_bridge_create"));
  });
  return create;
}

template <class R>
struct Box {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  impress::Outcome outcome = impress::Outcome::failed;
  std::string error;
  R value{};
};

// Runs one bridge call on `queue` and waits at most `seconds`; a call that overruns drops the connection
// so that it returns, and counts as failed.
template <class R, class F>
std::shared_ptr<Box<R>> bounded(const DispatchQueuePtr& queue, const std::shared_ptr<impress::Bridge>& bridge,
                                double seconds, F fn) {
  auto box = std::make_shared<Box<R>>();
  queue->async([box, bridge, fn]() mutable {
    std::string err;
    R value{};
    impress::Outcome o = impress::Outcome::failed;
    try {
      o = fn(*bridge, err, value);
    } catch (const std::exception& e) {
      err = e.what();
    }
    std::lock_guard l(box->m);
    box->outcome = o;
    box->error = std::move(err);
    box->value = std::move(value);
    box->done = true;
    box->cv.notify_all();
  });
  std::unique_lock l(box->m);
  if (!box->cv.wait_for(l, std::chrono::duration<double>(seconds), [&] { return box->done; })) {
    l.unlock();
    bridge->disconnect();
    auto timedOut = std::make_shared<Box<R>>();
    timedOut->done = true;
    timedOut->error = "the office did not answer within " + std::to_string(int(seconds * 1000)) + " ms";
    return timedOut;
  }
  return box;
}

// What the backend shares with its attach in the background, which may outlive it.
struct AttachState {
  BridgeMaker create;  // set once, under the backend's lock, before any attach
  double callTimeout = kCallTimeoutSeconds;
  DispatchQueuePtr calls;      // every remote call
  DispatchQueuePtr attaching;  // the attaches, one at a time
  std::atomic<bool> running{false};
  std::atomic<bool> closed{false};
  // When the accept was last handed to an office; `attaching` only.
  std::map<int64_t, std::chrono::steady_clock::time_point> handedOver;

  // The connection in use and its office, set by an attach.
  std::shared_ptr<impress::Bridge> bridge() {
    std::lock_guard l(m);
    return _bridge;
  }
  int64_t pid() {
    std::lock_guard l(m);
    return _pid;
  }
  void use(std::shared_ptr<impress::Bridge> bridge, int64_t pid) {
    std::shared_ptr<impress::Bridge> old;
    {
      std::lock_guard l(m);
      old = std::exchange(_bridge, std::move(bridge));
      _pid = pid;
    }
    if (old && old != _bridge) old->disconnect();
  }

 private:
  std::mutex m;
  std::shared_ptr<impress::Bridge> _bridge;
  int64_t _pid = 0;
};

// Connects `bridge` to `office`, first handing the office the UNO accept when its pipe is not there yet.
bool connectTo(AttachState& state, const OfficeProcess& office,
               const std::shared_ptr<impress::Bridge>& bridge) {
  const std::string pipeName = "brevant_" + std::to_string(office.pid);
  const std::string unoSocket =
      office.socketFolder + "/OSL_PIPE_" + std::to_string(getuid()) + "_" + pipeName;
  // Our own user's socket: in the sticky temporary folder no other user can have made or replaced it.
  // (Connecting to it just to ask its peer would make the office set up and drop a bridge.)
  auto ownSocket = [&] {
    struct stat st {};
    return lstat(unoSocket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_uid == getuid();
  };
  std::string why = "no UNO pipe";
  auto connectBridge = [&] {
    auto box = bounded<int>(
        state.calls, bridge, kConnectTimeoutSeconds, [pipeName](impress::Bridge& b, std::string& err, int&) {
          return b.connect(pipeName, err) ? impress::Outcome::ok : impress::Outcome::failed;
        });
    why = box->error;
    return box->outcome == impress::Outcome::ok;
  };
  if (ownSocket() && connectBridge()) return true;
  // An office still starting may drop the request: hand it over again now and then, never in a loop.
  const auto now = std::chrono::steady_clock::now();
  auto last = state.handedOver.find(office.pid);
  if (last != state.handedOver.end() &&
      now - last->second < std::chrono::duration<double>(kHandOverRetrySeconds))
    return false;
  state.handedOver[office.pid] = now;
  bool connected = false;
  if (handOverAccept(office, pipeName)) {
    // The office opens the pipe while it handles the request, at the latest just after.
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(kConnectTimeoutSeconds);
    while (!ownSocket() && !state.closed && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    connected = ownSocket() && connectBridge();
  }
  if (!connected) PLOG_WARN("cannot attach to office %d: %s", int(office.pid), why.c_str());
  return connected;
}

// How well a connected office fits: 2 while it shows a presentation, 1 while it holds one, else 0.
int fitness(AttachState& state, const std::shared_ptr<impress::Bridge>& bridge) {
  auto showing = bounded<int64_t>(
      state.calls, bridge, state.callTimeout,
      [](impress::Bridge& b, std::string& err, int64_t& v) { return b.currentSlide(v, err); });
  if (showing->outcome == impress::Outcome::ok) return 2;
  auto holding =
      bounded<int>(state.calls, bridge, state.callTimeout,
                   [](impress::Bridge& b, std::string& err, int&) { return b.hasPresentation(err); });
  return holding->outcome == impress::Outcome::ok ? 1 : 0;
}

// Attaches to the best of the user's offices. Runs on the attach queue: a hand-over waits for a second
// soffice, which takes as long as the office needs. Each office is asked in turn until one shows a
// presentation (there is mostly one).
void attachInBackground(AttachState& state, const std::vector<OfficeProcess>& offices) {
  std::shared_ptr<impress::Bridge> best;
  int bestFit = -1;
  int64_t bestPid = 0;
  for (const OfficeProcess& office : offices) {
    if (state.closed) break;
    std::shared_ptr<impress::Bridge> bridge(state.create());
    if (!connectTo(state, office, bridge)) continue;
    const int fit = offices.size() == 1 ? 2 : fitness(state, bridge);
    if (fit > bestFit) {
      if (best) best->disconnect();
      best = bridge;
      bestFit = fit;
      bestPid = office.pid;
    } else {
      bridge->disconnect();
    }
    if (bestFit == 2) break;
  }
  if (!best) return;
  if (state.closed) {
    best->disconnect();
    return;
  }
  state.use(best, bestPid);
  PLOG_INFO("attached to office %d", int(bestPid));
}

class ImpressApp final : public PresentationApp {
 public:
  // Without a bridge maker, the UNO module's, loaded once an office is found.
  ImpressApp(OfficeFinder findOffices, BridgeMaker makeBridge, double callTimeoutSeconds)
      : _identifier(kPresentationAppIdentifier), _findOffices(std::move(findOffices)) {
    _state->create = std::move(makeBridge);
    _state->callTimeout = callTimeoutSeconds;
  }
  ~ImpressApp() override {
    _state->closed = true;
    if (auto bridge = _state->bridge()) bridge->disconnect();
  }

  const std::string& identifier() const override { return _identifier; }

  bool isRunning() override {
    std::lock_guard lock(_mutex);
    return attach();
  }

  std::optional<std::string> name() override { return productField(true); }
  std::optional<std::string> version() override { return productField(false); }
  std::optional<std::string> description() override {
    auto pid = processId();
    if (!pid) return std::nullopt;
    return "LibreOffice Impress, process " + std::to_string(*pid);
  }
  std::optional<int64_t> processId() override {
    std::lock_guard lock(_mutex);
    if (!attach()) return std::nullopt;
    if (bridgeUp()) return _state->pid();
    // Until the bridge is up, the office that will most likely be chosen.
    if (_offices.empty()) return std::nullopt;
    return _offices.front().pid;
  }

  std::optional<bool> activePresentationIsProtected() override {
    // Impress has no rights-managed documents: an open presentation is never protected.
    auto r = query<int>([](impress::Bridge& b, std::string& err, int&) { return b.hasPresentation(err); });
    if (!r) return std::nullopt;
    return false;
  }

  std::optional<Rect> slideShowWindowBounds() override {
    auto r = showBounds();
    if (!r) return std::nullopt;
    std::shared_ptr<WindowList> windows = windowList();
    // The office gives root coordinates.
    if (!r->fullScreen)
      return windows->fromRootCoordinates(
          Rect{double(r->x), double(r->y), double(r->width), double(r->height)});
    // The monitors come in the server's order and in the window list's coordinates.
    return impress::fullScreenShowBounds(windows->monitors(), r->display);
  }

  std::optional<std::string> presenterConsoleTitle() override {
    auto r = showBounds();
    if (!r || !r->fullScreen || r->documentTitle.empty()) return std::nullopt;
    return r->documentTitle;
  }

  std::optional<int64_t> currentSlideIndex() override {
    auto r = query<int64_t>(
        [](impress::Bridge& b, std::string& err, int64_t& v) { return b.currentSlide(v, err); });
    if (!r) return std::nullopt;
    return *r + 1;  // the office counts from 0
  }

  std::optional<std::vector<PresentationShape>> slideShapes(int64_t index) override {
    auto r = query<std::vector<impress::Shape>>(
        [index](impress::Bridge& b, std::string& err, std::vector<impress::Shape>& v) {
          return b.slideShapes(index - 1, v, err);
        });
    if (!r) return std::nullopt;
    std::vector<PresentationShape> out;
    for (auto& s : *r) out.push_back(PresentationShape{s.visible, std::move(s.text)});
    return out;
  }

  void setFailureHandler(std::function<void(const Error&)> handler) override {
    std::lock_guard lock(_mutex);
    _onFailure = std::move(handler);
  }

 private:
  // While the bridge is not up yet the query gives nothing and is no failure: the poll sees no change.
  // The lock guards the attach and the failure state, never the remote call: a query on another queue
  // must not wait for this one's call on top of its own.
  template <class R, class F>
  std::optional<R> query(F fn) {
    std::shared_ptr<impress::Bridge> bridge;
    DispatchQueuePtr calls;
    {
      std::lock_guard lock(_mutex);
      if (!attach()) return std::nullopt;
      bridge = _state->bridge();
      calls = _state->calls;
    }
    if (!bridge || !bridge->connected()) return std::nullopt;
    auto box = bounded<R>(calls, bridge, _state->callTimeout, fn);
    if (box->outcome == impress::Outcome::failed) {
      reportFailure(box->error);
      return std::nullopt;
    }
    {
      std::lock_guard lock(_mutex);
      _failureReported = false;
    }
    if (box->outcome == impress::Outcome::absent) return std::nullopt;
    return std::move(box->value);
  }

  std::optional<impress::Bounds> showBounds() {
    return query<impress::Bounds>(
        [](impress::Bridge& b, std::string& err, impress::Bounds& v) { return b.showBounds(v, err); });
  }

  std::shared_ptr<WindowList> windowList() {
    std::lock_guard lock(_mutex);
    if (!_windows) _windows = WindowList::createX11();
    return _windows;
  }

  std::optional<std::string> productField(bool wantName) {
    struct Product {
      std::string name, version;
    };
    auto r = query<Product>(
        [](impress::Bridge& b, std::string& err, Product& p) { return b.product(p.name, p.version, err); });
    if (!r) return std::nullopt;
    return wantName ? r->name : r->version;
  }

  // The handler runs without the lock: it may ask the program again.
  void reportFailure(const std::string& text) {
    std::function<void(const Error&)> handler;
    {
      std::lock_guard lock(_mutex);
      if (_failureReported) return;
      _failureReported = true;
      handler = _onFailure;
    }
    if (handler) handler(Error(NSCocoaErrorDomain, -1, Value{{NSLocalizedDescriptionKey, text}}));
  }

  bool bridgeUp() {
    auto bridge = _state->bridge();
    return bridge && bridge->connected();
  }

  // Called with _mutex held. True while an office of this user is there: connected, or found at the last
  // look (at most once a second), in which case the connection is being made in the background.
  bool attach() {
    // The office may have ended without the bridge noticing yet; the next remote call will tell.
    if (bridgeUp()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (_lastLook && now - *_lastLook < std::chrono::duration<double>(kLookAgainSeconds))
      return !_offices.empty();
    _lastLook = now;
    _offices = _findOffices ? _findOffices() : std::vector<OfficeProcess>{};
    if (_offices.empty()) return false;
    if (!_state->create) {
      if (CreateFn create = loadModule()) _state->create = create;
    }
    if (!_state->create) {
      _offices.clear();  // nothing to talk to the office with
      return false;
    }
    if (!_state->calls) {
      _state->calls = DispatchQueue::makeSerial("com.tesmora.brevant.impress");
      _state->attaching = DispatchQueue::makeSerial("com.tesmora.brevant.impress.accept");
    }
    if (!_state->running.exchange(true)) {
      _state->attaching->async([state = _state, offices = _offices] {
        attachInBackground(*state, offices);
        state->running = false;
      });
    }
    return true;
  }

  std::mutex _mutex;
  const std::string _identifier;
  const OfficeFinder _findOffices;
  const std::shared_ptr<AttachState> _state = std::make_shared<AttachState>();
  std::vector<OfficeProcess> _offices;  // found at the last look
  std::optional<std::chrono::steady_clock::time_point> _lastLook;
  std::shared_ptr<WindowList> _windows;  // the monitors a full-screen show covers
  std::function<void(const Error&)> _onFailure;
  bool _failureReported = false;
};

}  // namespace

std::optional<Rect> impress::fullScreenShowBounds(const std::vector<Rect>& monitors, int32_t display) {
  std::vector<Rect> screens;
  for (const Rect& m : monitors) {
    auto same =
        std::find_if(screens.begin(), screens.end(), [&](const Rect& s) { return s.x == m.x && s.y == m.y; });
    if (same == screens.end()) {
      screens.push_back(m);
    } else if (same->width < m.width || same->height < m.height) {
      same->width = m.width;
      same->height = m.height;
    }
  }
  if (screens.empty()) return std::nullopt;
  const int64_t index = display == 0 ? 1 : int64_t(display) - 1;
  if (display >= 0 && index < int64_t(screens.size())) return screens[size_t(index)];
  double x0 = screens[0].x, y0 = screens[0].y, x1 = x0 + screens[0].width, y1 = y0 + screens[0].height;
  for (const Rect& s : screens) {
    x0 = std::min(x0, s.x);
    y0 = std::min(y0, s.y);
    x1 = std::max(x1, s.x + s.width);
    y1 = std::max(y1, s.y + s.height);
  }
  return Rect{x0, y0, x1 - x0, y1 - y0};
}

OfficeFinder userOfficeFinder() {
  return [] { return findUserOffices(); };
}

PresentationAppPtr makeDefaultPresentationApp(OfficeFinder findOffices) {
  return std::make_shared<ImpressApp>(std::move(findOffices), nullptr, kCallTimeoutSeconds);
}

PresentationAppPtr impress::makeImpressApp(OfficeFinder findOffices, BridgeMaker makeBridge,
                                           double callTimeoutSeconds) {
  return std::make_shared<ImpressApp>(std::move(findOffices), std::move(makeBridge), callTimeoutSeconds);
}

}  // namespace brevant
