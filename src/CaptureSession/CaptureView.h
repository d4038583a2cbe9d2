// The view a capture session puts into the host window for its preview: the rectangle it covers in the
// host window (its pixels, top-left origin) and the preview layers it holds, drawn black where no picture
// is. Main queue only.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "DisplayInputStream/PreviewLayer/PreviewLayer.h"
#include "Platform/Display/Geometry.h"

namespace brevant {

struct CaptureView {
  uint64_t hostWindow = 0;
  Rect frame;
  // The layers inside the view; the first preview layer shows the frames and fills the view.
  std::vector<std::shared_ptr<PreviewLayer>> sublayers;

  // Places the view, and with it its layers; a view of no area hides them.
  void setFrame(const Rect& rect) {
    frame = rect;
    const bool hidden = rect.width <= 0 || rect.height <= 0;
    for (auto& layer : sublayers) {
      if (!hidden) layer->setFrame(rect);
      layer->setHidden(hidden);
    }
  }
  void removeAllSublayers() {
    for (auto& layer : sublayers) layer->removeFromHostWindow();
    sublayers.clear();
  }
};

}  // namespace brevant
