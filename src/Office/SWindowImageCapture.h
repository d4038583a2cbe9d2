// The slide window grabber: finds the slide show window in the on-screen window list with the
// controller's predicate, takes an image of it and hands it with the slide's information to its receiver.
// Created on the main queue; every grab runs on its own serial queue "com.tesmora.brevant.ppt.window_capture".
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "Office/PowerPointAppController.h"
#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/Media/Image.h"
#include "Platform/Promise/Promise.h"
#include "Platform/Value.h"
#include "Platform/Window/WindowList.h"

namespace brevant {

// Receives slide images; shared by the grabber and the watch.
class PptSlideImageReceiver {
 public:
  virtual ~PptSlideImageReceiver() = default;
  virtual Promise<void> receiveImage(ImagePtr image, Value info) = 0;
};

class PptSlideGrabber {
 public:
  virtual ~PptSlideGrabber() = default;
  virtual Promise<void> grab(Value info) = 0;
  virtual std::shared_ptr<PptSlideImageReceiver> delegate() const = 0;
  virtual void setDelegate(std::shared_ptr<PptSlideImageReceiver> receiver) = 0;
};

// Images of a list of windows within bounds (the null rectangle: the union of the windows).
class NativeHelper {
 public:
  NativeHelper() = delete;
  static ImagePtr ImageFromWindowListHelper(WindowList& windows, const std::vector<uint32_t>& windowNumbers);
};

class SWindowImageCapture final : public PptSlideGrabber, public std::enable_shared_from_this<SWindowImageCapture> {
 public:
  // Runs the first window search on the calling thread.
  static std::shared_ptr<SWindowImageCapture> create(WindowPredicate predicate,
                                                     std::shared_ptr<WindowList> windows = WindowList::createX11());
  ~SWindowImageCapture() override;

  Promise<void> grab(Value info) override;
  std::shared_ptr<PptSlideImageReceiver> delegate() const override;
  void setDelegate(std::shared_ptr<PptSlideImageReceiver> receiver) override;

  // The remembered windows (tests).
  std::vector<uint32_t> windowIDList() const;

 private:
  SWindowImageCapture(WindowPredicate predicate, std::shared_ptr<WindowList> windows);
  std::vector<uint32_t> refreshWindowList();
  // `image`, or a later picture of the windows once they no longer show the one handed over last.
  ImagePtr awaitRepaint(ImagePtr image, const std::vector<uint32_t>& list);

  DispatchQueuePtr _windowCaptureQ;
  mutable std::mutex _mutex;  // the receiver is set on the main queue and read on windowCaptureQ
  std::shared_ptr<PptSlideImageReceiver> _delegate;
  std::vector<uint32_t> _windowIDList;  // creation, then windowCaptureQ only
  std::optional<size_t> _lastPicture;   // the hash of the picture handed over last; windowCaptureQ only
  WindowPredicate _predicate;
  std::shared_ptr<WindowList> _windows;
};

}  // namespace brevant
