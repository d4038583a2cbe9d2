/*
 * Starts a private Xvfb process, learns its display number through a pipe, and runs other programs
 * against that display. The start path forks, reads the number and hands back an owning object
 * whose destructor ends and reaps the process. Programs are spawned with a copy of the environment
 * in which DISPLAY is replaced, so the test's own environment stays unchanged.
 */
#include "support/XvfbServer.h"

#include <sys/prctl.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

extern char** environ;

namespace brevant::test {

namespace {

std::vector<std::string> environmentWith(const std::string& display) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (strncmp(*e, "DISPLAY=", 8) != 0) env.emplace_back(*e);
  env.push_back("DISPLAY=" + display);
  return env;
}

// The result points into `strings` and ends with the null that exec requires, so the vector must
// outlive it and stay unmodified.
std::vector<char*> pointers(std::vector<std::string>& strings) {
  std::vector<char*> p;
  for (auto& s : strings) p.push_back(s.data());
  p.push_back(nullptr);
  return p;
}

}  // namespace

// Call this from a thread that outlives the server, because Linux sends the parent-death signal
// when the forking thread ends.
std::unique_ptr<XvfbServer> XvfbServer::start(int width, int height, std::string* why) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    if (why) *why = "pipe failed";
    return nullptr;
  }
  std::vector<std::string> args = {"Xvfb",    "-displayfd", "3",
                                   "-screen", "0",          std::to_string(width) + "x" + std::to_string(height) + "x24",
                                   "+extension", "RANDR",   "-nolisten",
                                   "tcp",     "-noreset"};
  // Built before the fork so that the child need not allocate memory.
  auto argv = pointers(args);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    if (why) *why = std::string("cannot start Xvfb: ") + strerror(errno);
    return nullptr;
  }
  if (pid == 0) {
    // The server goes with the test process, also when that one dies without running destructors.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no signal would come; the changed parent id
    // reveals that.
    if (getppid() != parent) _exit(127);
    // The write end goes to Xvfb as fd 3 (dup2 clears close-on-exec).
    dup2(fds[1], 3);
    const int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    execvp("Xvfb", argv.data());
    _exit(127);
  }
  // With the parent's copy closed, Xvfb exiting early shows up as end of file instead of a 20
  // second wait.
  close(fds[1]);
  // From here the object owns the process, so an early return also reaps it.
  std::unique_ptr<XvfbServer> server(new XvfbServer());
  server->_pid = pid;
  std::string number;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fds[0], POLLIN, 0};
    // Waking every 200 ms lets the loop recheck the deadline.
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[32];
    const ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    number.append(buf, size_t(n));
    // The number may arrive in pieces; the newline completes it, so "99\n" becomes ":99".
    if (number.find('\n') != std::string::npos) break;
  }
  close(fds[0]);
  while (!number.empty() && (number.back() == '\n' || number.back() == '\r')) number.pop_back();
  if (number.empty()) {
    if (why) *why = "Xvfb gave no display number";
    return nullptr;  // the destructor ends the process
  }
  server->_display = ":" + number;
  return server;
}

XvfbServer::~XvfbServer() {
  if (_pid <= 0) return;
  kill(_pid, SIGTERM);
  // Allows about 5 seconds (50 waits of 100 ms) before SIGKILL.
  for (int i = 0; i < 50; ++i) {
    int status;
    if (waitpid(_pid, &status, WNOHANG) == _pid) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(_pid, SIGKILL);
  int status;
  waitpid(_pid, &status, 0);
}

int XvfbServer::run(const std::vector<std::string>& argv, std::string* output) const {
  return runWithDisplay(_display, argv, output);
}

int runWithDisplay(const std::string& display, const std::vector<std::string>& argvIn, std::string* output) {
  int fds[2] = {-1, -1};
  if (output && pipe2(fds, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (output) {
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  }
  std::vector<std::string> args = argvIn;
  auto argv = pointers(args);
  auto envStrings = environmentWith(display);
  auto env = pointers(envStrings);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, args[0].c_str(), &actions, nullptr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  // Otherwise the read loop below would never see end of file.
  if (output) close(fds[1]);
  if (rc != 0) {
    if (output) close(fds[0]);
    return -1;
  }
  // Drained before waiting, since a child blocked on a full pipe would never exit.
  if (output) {
    char buf[4096];
    ssize_t n;
    while ((n = read(fds[0], buf, sizeof buf)) > 0) output->append(buf, size_t(n));
    close(fds[0]);
  }
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return -1;
  // Exit code 3 returns 3; death by a signal returns -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace brevant::test
