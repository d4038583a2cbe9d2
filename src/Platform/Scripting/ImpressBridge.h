// The seam between the engine and the UNO runtime: what the Impress backend asks of a running office,
// in standard C++ types only. It is implemented by the module libbrevant_impress_uno.so, which alone links
// LibreOffice's UNO libraries and is loaded with dlopen on first use. Its queries are called from one
// thread at a time; disconnect() may come from any thread and makes a call under way return.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "Platform/Display/Geometry.h"

namespace brevant::impress {

enum class Outcome { ok, absent, failed };

struct Shape {
  bool visible = false;
  std::string text;
};

struct Bounds {
  int32_t x = 0, y = 0, width = 0, height = 0;  // the document window's, in root coordinates
  bool fullScreen = false;  // the show has a window of its own on the screen `display` names
  // The office's presentation-display setting: 0 the external screen, N its screen N (1-based), -1 all.
  int32_t display = 0;
  std::string documentTitle;  // the document window's title, which the presenter console copies
};

class Bridge {
 public:
  virtual ~Bridge() = default;
  // Connects to the office accepting on the UNO pipe `pipeName`. False with `error` set.
  virtual bool connect(const std::string& pipeName, std::string& error) = 0;
  virtual bool connected() = 0;
  virtual void disconnect() = 0;

  // Each query resolves desktop, current document, presentation and controller anew. `absent`: nothing
  // there (no document, no show); `failed`: a remote call failed, `error` says why.
  virtual Outcome product(std::string& name, std::string& version, std::string& error) = 0;
  virtual Outcome hasPresentation(std::string& error) = 0;
  virtual Outcome showBounds(Bounds& bounds, std::string& error) = 0;
  // 0-based as the office counts.
  virtual Outcome currentSlide(int64_t& index, std::string& error) = 0;
  virtual Outcome slideShapes(int64_t index, std::vector<Shape>& shapes, std::string& error) = 0;
};

// The rectangle a full-screen show covers, given the monitors as the X server lists them and the office's
// display setting (`Bounds::display`). The office numbers its screens in the server's order of monitors
// (Xinerama's, which is RandR's), a monitor at the origin of an earlier one folded into it; "external" is
// its second screen. A setting naming no screen spans them all. Nothing without monitors.
std::optional<Rect> fullScreenShowBounds(const std::vector<Rect>& monitors, int32_t display);

}  // namespace brevant::impress

// The module's one entry point.
extern "C" brevant::impress::Bridge* brevant_impress_bridge_create();
