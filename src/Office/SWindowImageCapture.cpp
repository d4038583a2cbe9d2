/*
 * Takes a picture of the windows a predicate selects and passes it to a receiver. The window
 * numbers are remembered from creation on, and a grab searches again when none are remembered or
 * the remembered ones yield no image. Before handing a picture over, the grab compares its hash
 * with that of the previous one and waits for a repaint if they match. Grabs run one at a time on
 * a serial queue, while the mutex covers the receiver and the window numbers, which other threads
 * may touch.
 */
#include "Office/SWindowImageCapture.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <string_view>
#include <thread>

#include "Office/OfficeLog.h"
#include "Utils/EngineError.h"
#include "Utils/PromiseSafe.h"

namespace brevant {

namespace {
constexpr const char* kFile = "WindowImageCapture";

// The program reports a new slide a moment before it has painted it: a grab that still sees the slide
// before looks again this often, for this long at most (then the slides look alike).
constexpr auto kRepaintPoll = std::chrono::milliseconds(50);
constexpr auto kRepaintWait = std::chrono::seconds(1);

// Hashes the whole pixel buffer, including any padding at the row ends. The width is mixed in so
// that equal bytes laid out in rows of another width give a different value.
size_t pictureHash(const Image& image) {
  const std::string_view pixels(reinterpret_cast<const char*>(image.data()),
                                image.bytesPerRow() * size_t(image.height()));
  return std::hash<std::string_view>()(pixels) ^ (size_t(image.width()) << 1);
}

// A window without an integer layer counts as layer 0.
int64_t layerOf(const Value& info) {
  auto it = info.find(kCGWindowLayer);
  return it != info.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}
}  // namespace

ImagePtr NativeHelper::ImageFromWindowListHelper(WindowList& windows, const std::vector<uint32_t>& windowNumbers) {
  return windows.imageOfWindows(windowNumbers);
}

std::shared_ptr<SWindowImageCapture> SWindowImageCapture::create(WindowPredicate predicate,
                                                                 std::shared_ptr<WindowList> windows) {
  std::shared_ptr<SWindowImageCapture> self(new SWindowImageCapture(std::move(predicate), std::move(windows)));
  auto found = self->refreshWindowList();
  // The search runs before the lock is taken, so the mutex is held just for the store.
  std::lock_guard lock(self->_mutex);
  self->_windowIDList = std::move(found);
  return self;
}

SWindowImageCapture::SWindowImageCapture(WindowPredicate predicate, std::shared_ptr<WindowList> windows)
    : _windowCaptureQ(DispatchQueue::makeSerial("com.tesmora.brevant.ppt.window_capture")),
      _predicate(std::move(predicate)),
      _windows(std::move(windows)) {}

SWindowImageCapture::~SWindowImageCapture() {
  OLOG_INFO(kFile, "deinit", "%s", "");
}

std::shared_ptr<PptSlideImageReceiver> SWindowImageCapture::delegate() const {
  std::lock_guard lock(_mutex);
  return _delegate;
}

void SWindowImageCapture::setDelegate(std::shared_ptr<PptSlideImageReceiver> receiver) {
  std::lock_guard lock(_mutex);
  _delegate = std::move(receiver);
}

std::vector<uint32_t> SWindowImageCapture::windowIDList() const {
  std::lock_guard lock(_mutex);
  return _windowIDList;
}

// Returns the numbers without storing them; the callers do that under the mutex. A missing window
// list or predicate selects nothing.
std::vector<uint32_t> SWindowImageCapture::refreshWindowList() {
  std::vector<Value> selected;
  if (_windows) {
    for (const Value& info : _windows->onScreenWindows()) {
      OLOG_INFO(kFile, "init(_:)", "%s", info.dump().c_str());
      if (_predicate && _predicate(info)) selected.push_back(info);
    }
  }
  // Lower layers come first, and the stable sort keeps the window list's order within a layer:
  // layers 3, 0, 0 become 0, 0, 3 with the two zeros in their old order.
  std::stable_sort(selected.begin(), selected.end(),
                   [](const Value& a, const Value& b) { return layerOf(a) < layerOf(b); });
  std::vector<uint32_t> numbers;
  for (const Value& info : selected) {
    auto it = info.find(kCGWindowNumber);
    // Checked before the cast, since a negative or larger number would wrap round to the number of
    // some other window.
    if (it != info.end() && it->is_number_integer() && it->get<int64_t>() >= 0 && it->get<int64_t>() <= int64_t(UINT32_MAX))
      numbers.push_back(uint32_t(it->get<int64_t>()));
  }
  return numbers;
}

// Blocks the capture queue while it polls. The first grab has no earlier hash and returns at once.
// A slide that really looks the same costs the full second, about 20 looks at 50 ms, and is then
// handed over anyway.
ImagePtr SWindowImageCapture::awaitRepaint(ImagePtr image, const std::vector<uint32_t>& list) {
  size_t hash = pictureHash(*image);
  const auto end = std::chrono::steady_clock::now() + kRepaintWait;
  while (_lastPicture == hash && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(kRepaintPoll);
    ImagePtr again = NativeHelper::ImageFromWindowListHelper(*_windows, list);
    // The windows may vanish during the wait; the last good picture is then used.
    if (!again) break;
    image = std::move(again);
    hash = pictureHash(*image);
  }
  _lastPicture = hash;
  return image;
}

Promise<void> SWindowImageCapture::grab(Value info) {
  OLOG_INFO(kFile, "grab(_:)", "grab");
  auto self = shared_from_this();
  return then_safe(Promise<void>::fulfilled(), _windowCaptureQ, [self, info = std::move(info)]() -> Promise<void> {
    auto receiver = self->delegate();
    if (!receiver) {
      OLOG_INFO(kFile, "grab(_:)", "no delegate");
      throw EngineError::unspecified("no delegate", "grab(_:)");
    }
    // Two rounds at most: if the remembered windows give no image, the list is cleared and the
    // second round searches afresh.
    for (int attempt = 0; attempt < 2; ++attempt) {
      std::vector<uint32_t> list = self->windowIDList();
      if (list.empty()) {
        list = self->refreshWindowList();
        std::lock_guard lock(self->_mutex);
        self->_windowIDList = list;
      }
      // This list comes from a search just made, so another round would gain nothing.
      if (list.empty()) break;
      OLOG_INFO(kFile, "grab(_:)", "about to NativeHelper.image");
      ImagePtr image = self->_windows ? NativeHelper::ImageFromWindowListHelper(*self->_windows, list) : nullptr;
      if (image) {
        image = self->awaitRepaint(std::move(image), list);
        OLOG_INFO(kFile, "grab(_:)", "about to execute receiveImage");
        return receiver->receiveImage(std::move(image), info);
      }
      OLOG_WARN(kFile, "grab(_:)", "failed to grab image on window");
      std::lock_guard lock(self->_mutex);
      self->_windowIDList.clear();
    }
    throw EngineError::unspecified("no ppt slide window available", "grab(_:)");
  });
}

}  // namespace brevant
