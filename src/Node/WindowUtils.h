// The window levels of the sketch tool: its window goes just below the main-menu level, behind the
// application's other windows at the main-menu level and in front of the normal level, and the sketch
// windows return to the normal level when that window closes. Static members; the JavaScript thread (the
// close handler runs on the close watcher's thread, on a connection of its own).
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "Platform/Window/HostWindows.h"

namespace brevant::node {

class windowUtils {
 public:
  // One below the main-menu level 24.
  static constexpr int baseLevel = 23;
  static constexpr int mainMenuLevel = 24;
  // The title the application gives its sketch-tool window.
  static constexpr const char* sketchToolTitle = "Sketch Tool";

  // Throws Error (EngineError unspecified "no window") when `window` is absent or names no window.
  static void setupSketchToolView(HostWindows& windows, std::optional<uint32_t> window);

  // What the close handler does: every sketch window to level 0 and to the front, back-most first.
  static void restoreSketchWindows(HostWindows& windows);
};

}  // namespace brevant::node
