/*
 * Runs a helper program with two pipes, one to its standard input and one from its standard
 * output. The constructor leaves _pid at -1 when anything fails, and started() reads that. Output
 * collects in _buffer, from which readLine cuts single lines; readUntil is built on it. Ending
 * goes through wait(), which reaps the child and clears _pid, so that kill9() and the destructor
 * can follow in any order.
 */
#include "support/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace brevant::testing {

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args) {
  int in[2], out[2];
  // Close-on-exec keeps the child from inheriting the parent's ends; holding the write end of its
  // own input, it would never see the end of it. The dup2 copies at 0 and 1 stay open.
  if (::pipe2(in, O_CLOEXEC) != 0) return;
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<std::string> all = {program};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into the strings of `all`, which must stay unchanged until the spawn.
  for (auto& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  if (posix_spawn(&_pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) _pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  _in = in[1];
  _out = out[0];
}

ChildProcess::~ChildProcess() {
  if (_pid > 0) kill9();
  if (_in >= 0) ::close(_in);
  if (_out >= 0) ::close(_out);
}

std::string ChildProcess::readLine() {
  for (;;) {
    // One read can bring several lines or part of one, so the buffer is searched before waiting
    // for more.
    const size_t nl = _buffer.find('\n');
    if (nl != std::string::npos) {
      std::string line = _buffer.substr(0, nl);
      _buffer.erase(0, nl + 1);
      return line;
    }
    pollfd p{_out, POLLIN, 0};
    if (_out < 0 || ::poll(&p, 1, 120000) <= 0) return {};
    char chunk[512];
    const ssize_t n = ::read(_out, chunk, sizeof chunk);
    if (n <= 0) return {};
    _buffer.append(chunk, size_t(n));
  }
}

std::vector<std::string> ChildProcess::readUntil(const std::string& prefix) {
  std::vector<std::string> lines;
  // An empty result from readLine ends the search, a blank line included, and the lines gathered
  // so far are dropped.
  for (std::string l = readLine(); !l.empty(); l = readLine()) {
    lines.push_back(l);
    if (l.rfind(prefix, 0) == 0) return lines;
  }
  return {};
}

bool ChildProcess::writeLine(const std::string& line) {
  if (_in < 0) return false;
  // A child that died must fail the write, not end the test program.
  static const bool ignored = (::signal(SIGPIPE, SIG_IGN), true);
  (void)ignored;
  const std::string text = line + "\n";
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(_in, text.data() + done, text.size() - done);
    if (n <= 0) return false;
    done += size_t(n);
  }
  return true;
}

int ChildProcess::kill9() {
  if (_pid > 0) ::kill(_pid, SIGKILL);
  return wait();
}

int ChildProcess::wait() {
  int status = 0;
  if (_pid > 0) ::waitpid(_pid, &status, 0);
  _pid = -1;
  return status;
}

}  // namespace brevant::testing
