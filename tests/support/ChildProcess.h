// A helper program started by a test: its standard input is held open (a child may block there until
// it is killed, or read commands from it) and its standard output is read line by line. Test thread only.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace brevant::testing {

class ChildProcess {
 public:
  // Starts `program` (a path) with `args`; started() tells whether it runs.
  ChildProcess(const std::string& program, const std::vector<std::string>& args);
  // Kills a child still running and reaps it.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return _pid > 0; }
  // The next line of its output; empty at its end or after two minutes of silence, so that a stuck
  // child fails a test instead of hanging it.
  std::string readLine();
  // The lines up to and including the first that starts with `prefix`; empty when the output ends
  // first.
  std::vector<std::string> readUntil(const std::string& prefix);
  // Writes `line` and a newline to its standard input; false when the child no longer reads.
  bool writeLine(const std::string& line);
  // SIGKILL, then the wait status.
  int kill9();
  // Waits for the child to end; its wait status.
  int wait();

 private:
  pid_t _pid = -1;
  int _in = -1;
  int _out = -1;
  std::string _buffer;
};

}  // namespace brevant::testing
