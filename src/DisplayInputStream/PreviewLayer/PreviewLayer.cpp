/*
 * Places a preview layer in the host's window, redraws it when its place changes, and picks the
 * layer class by system version. Subclasses supply display(), which runs once the window and frame
 * are set.
 */
#include "DisplayInputStream/PreviewLayer/PreviewLayer.h"

#include "DisplayInputStream/PreviewLayer/LegacyPreviewLayer.h"
#include "DisplayInputStream/PreviewLayer/VideoPreviewLayer.h"
#include "Platform/Error.h"
#include "Utils/EngineError.h"

namespace brevant {

void PreviewLayer::attachToHostWindow(uint64_t hostWindow, const Rect& frame) {
  try {
    _window = PreviewWindow::create(hostWindow, frame);
  } catch (const PlatformException& e) {
    throw EngineError::unspecified(e.description());
  }
  // Takes the frame the window reports, which replaces one set before attaching.
  _frame = _window->frame();
  display();
}

void PreviewLayer::removeFromHostWindow() { _window.reset(); }

void PreviewLayer::setFrame(const Rect& frame) {
  _frame = frame;
  if (_window) {
    _window->setFrame(frame);
    display();
  }
}

void PreviewLayer::setHidden(bool hidden) {
  if (_window) _window->setHidden(hidden);
}

std::shared_ptr<PreviewLayer> PreviewLayerFactory::createInstance(const std::string& name,
                                                                  const SystemVersion& version) {
  // So 10.11.6 gets the OpenGL layer, 10.12.0 and 11.0.0 the contents layer.
  if (version.atLeast(10, 12, 0)) return std::make_shared<VideoPreviewLayer>(name);
  return std::make_shared<LegacyVideoPreviewLayer>(name);
}

}  // namespace brevant
