#include "Node/WindowUtils.h"

#include <algorithm>

#include "Utils/EngineError.h"
#include "Utils/Log.h"

namespace brevant::node {

namespace {

// Back-most first, so that raising them in turn keeps their order among themselves.
void sortBackToFront(std::vector<HostWindowInfo>& list) {
  std::stable_sort(list.begin(), list.end(), [](const HostWindowInfo& a, const HostWindowInfo& b) {
    return a.stackPosition < b.stackPosition;
  });
}

}  // namespace

void windowUtils::setupSketchToolView(HostWindows& windows, std::optional<uint32_t> window) {
  if (Log::IsINFOEnabled()) Log::info("", __FILE__, "setupSketchToolView(_:)");
  if (!window || !windows.exists(*window)) throw EngineError::unspecified("no window");
  auto list = windows.applicationWindows();
  // The given window counts among the application's even when the host's process id is not on it.
  if (std::none_of(list.begin(), list.end(), [&](const HostWindowInfo& w) { return w.id == *window; }))
    if (auto self = windows.info(*window)) list.push_back(*self);
  sortBackToFront(list);
  for (auto& w : list) {
    if (w.id == *window) {
      windows.setLevel(w.id, baseLevel);
      w.level = baseLevel;
    } else if (w.level != baseLevel) {
      windows.setLevel(w.id, mainMenuLevel);
      w.level = mainMenuLevel;
    }
    BLOG_INFO("moving to front window %s level %s (%d)", w.title.c_str(),
              w.level == baseLevel ? "windowUtils.baseLevel" : "mainMenu", w.level);
    if (w.visible) windows.orderFront(w.id);
  }
  // The stacking that the next caller reads is the one asked for here.
  windows.waitForWindowManager();
  // Each call adds one handler; a window's handlers are dropped once its close has been handled.
  windows.onClose(*window, [display = windows.displayName(), pid = windows.pid()] {
    HostWindows own(display, pid);
    restoreSketchWindows(own);
  });
}

void windowUtils::restoreSketchWindows(HostWindows& windows) {
  auto list = windows.applicationWindows();
  list.erase(std::remove_if(list.begin(), list.end(),
                            [](const HostWindowInfo& w) { return w.title != sketchToolTitle; }),
             list.end());
  sortBackToFront(list);
  for (const auto& w : list) {
    windows.setLevel(w.id, 0);
    windows.orderFront(w.id);
  }
  if (!list.empty()) windows.waitForWindowManager();
}

}  // namespace brevant::node
