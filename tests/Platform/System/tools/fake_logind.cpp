// A stand-in for logind on a private bus: owns org.freedesktop.login1, hands out sleep delay inhibitors
// and emits the sleep and lock signals that the test asks for on standard input, one command a line:
//   sleep 1 | sleep 0        PrepareForSleep(true / false)
//   lock | unlock            Lock / Unlock of the session
//   hint 1 | hint 0          LockedHint set, with PropertiesChanged
// It answers each command with "ok", prints "ready" once it owns the name, "inhibited" when an inhibitor
// was taken and "released" when its holder let it go. Usage: fake_logind BUS_ADDRESS. One thread.
#include <fcntl.h>
#include <poll.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* kPath = "/org/freedesktop/login1";
constexpr const char* kManager = "org.freedesktop.login1.Manager";
constexpr const char* kSessionPath = "/org/freedesktop/login1/session/_31";
constexpr const char* kSession = "org.freedesktop.login1.Session";

std::vector<int> gInhibitors;  // read ends; EOF when the holder closed its end
int gLockedHint = 0;

void say(const char* text) {
  std::printf("%s\n", text);
  std::fflush(stdout);
}

int inhibit(sd_bus_message* m, void*, sd_bus_error* error) {
  const char *what, *who, *why, *mode;
  int r = sd_bus_message_read(m, "ssss", &what, &who, &why, &mode);
  if (r < 0) return r;
  if (std::strcmp(what, "sleep") != 0 || std::strcmp(mode, "delay") != 0)
    return sd_bus_error_set(error, "org.freedesktop.login1.Unexpected", "only sleep delay inhibitors here");
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return -errno;
  r = sd_bus_reply_method_return(m, "h", p[1]);  // the message takes a copy
  ::close(p[1]);
  gInhibitors.push_back(p[0]);
  say("inhibited");
  return r;
}

int sessionByPid(sd_bus_message* m, void*, sd_bus_error*) {
  return sd_bus_reply_method_return(m, "o", kSessionPath);
}

int sessionById(sd_bus_message* m, void*, sd_bus_error*) {
  return sd_bus_reply_method_return(m, "o", kSessionPath);
}

int lockedHint(sd_bus*, const char*, const char*, const char*, sd_bus_message* reply, void*, sd_bus_error*) {
  return sd_bus_message_append(reply, "b", gLockedHint);
}

const sd_bus_vtable kManagerVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Inhibit", "ssss", "h", inhibit, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetSessionByPID", "u", "o", sessionByPid, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("GetSession", "s", "o", sessionById, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_SIGNAL("PrepareForSleep", "b", 0),
    SD_BUS_VTABLE_END};

const sd_bus_vtable kSessionVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_PROPERTY("LockedHint", "b", lockedHint, 0, SD_BUS_VTABLE_PROPERTY_EMITS_CHANGE),
    SD_BUS_SIGNAL("Lock", "", 0), SD_BUS_SIGNAL("Unlock", "", 0), SD_BUS_VTABLE_END};

bool command(sd_bus* bus, const std::string& line) {
  int r = -EINVAL;
  if (line == "sleep 1" || line == "sleep 0")
    r = sd_bus_emit_signal(bus, kPath, kManager, "PrepareForSleep", "b", int(line == "sleep 1"));
  else if (line == "lock" || line == "unlock")
    r = sd_bus_emit_signal(bus, kSessionPath, kSession, line == "lock" ? "Lock" : "Unlock", "");
  else if (line == "hint 1" || line == "hint 0") {
    gLockedHint = line == "hint 1";
    r = sd_bus_emit_properties_changed(bus, kSessionPath, kSession, "LockedHint", nullptr);
  }
  if (r >= 0) r = sd_bus_flush(bus);
  say(r >= 0 ? "ok" : "error");
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s BUS_ADDRESS\n", argv[0]);
    return 2;
  }
  sd_bus* bus = nullptr;
  int r = sd_bus_new(&bus);
  if (r >= 0) r = sd_bus_set_address(bus, argv[1]);
  if (r >= 0) r = sd_bus_set_bus_client(bus, 1);
  if (r >= 0) r = sd_bus_start(bus);
  if (r >= 0) r = sd_bus_add_object_vtable(bus, nullptr, kPath, kManager, kManagerVtable, nullptr);
  if (r >= 0) r = sd_bus_add_object_vtable(bus, nullptr, kSessionPath, kSession, kSessionVtable, nullptr);
  if (r >= 0) r = sd_bus_request_name(bus, "org.freedesktop.login1", 0);
  if (r < 0) {
    std::fprintf(stderr, "fake_logind: %s\n", std::strerror(-r));
    return 1;
  }
  say("ready");

  std::string input;
  for (;;) {
    while ((r = sd_bus_process(bus, nullptr)) > 0) {
    }
    if (r < 0) return 1;
    std::vector<pollfd> fds = {{0, POLLIN, 0}, {sd_bus_get_fd(bus), short(sd_bus_get_events(bus)), 0}};
    for (int fd : gInhibitors) fds.push_back({fd, POLLIN, 0});
    if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return 1;
    for (size_t i = 2; i < fds.size(); ++i) {
      if (!fds[i].revents) continue;
      char c;
      if (::read(fds[i].fd, &c, 1) <= 0) {
        ::close(fds[i].fd);
        gInhibitors.erase(gInhibitors.begin() + long(i - 2));
        say("released");
        break;  // the table changed; poll again
      }
    }
    if (fds[0].revents) {
      char chunk[256];
      const ssize_t n = ::read(0, chunk, sizeof chunk);
      if (n <= 0) return 0;  // the test is gone
      input.append(chunk, size_t(n));
      for (size_t nl; (nl = input.find('\n')) != std::string::npos;) {
        command(bus, input.substr(0, nl));
        input.erase(0, nl + 1);
      }
    }
  }
}
