// Watches a device folder with inotify for nodes that come, go or change their attributes (udev sets
// the permissions after the node appears). Events run on the watcher's own thread.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace brevant {

class DeviceFolderWatcher {
 public:
  // `onChange` gets the name of the entry, for entries whose name starts with `prefix`. Throws
  // PlatformException when the folder cannot be watched.
  DeviceFolderWatcher(const std::string& folder, std::string prefix, std::function<void(const std::string&)> onChange);
  ~DeviceFolderWatcher();  // no event runs after it returns
  DeviceFolderWatcher(const DeviceFolderWatcher&) = delete;
  DeviceFolderWatcher& operator=(const DeviceFolderWatcher&) = delete;

 private:
  void run();

  const std::string _prefix;
  const std::function<void(const std::string&)> _onChange;
  int _inotify = -1;
  int _wake = -1;  // eventfd that ends the thread
  std::thread _thread;
};

}  // namespace brevant
