/*
 * Hands out one shared adaptor per display id and forwards a display reconfiguration to at most
 * one registered input. The adaptor list and the registrations are touched only in blocks on
 * _syncQueue, so a lookup and the insertion after it form one step. A report whose display still
 * has a UUID is queued there; for a display without one, the UUID is worked out from the adaptors
 * the inputs are attached to. A wake-up empties the adaptor list and leaves the registrations
 * alone.
 */
#include "DisplayInputStream/DisplayInputStreamCache.h"

#include <exception>

#include "DisplayInputStream/ScreenLog.h"
#include "Utils/Ext.h"
#include "Utils/PromiseSafe.h"
#include "Utils/TryCatch.h"

namespace brevant {

namespace {
// Both registering and looking up go through this, so a UUID spelled in another letter case still
// finds its entry.
std::string upperCase(std::string s) {
  for (char& c : s) c = char(toupper(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

DisplayInputStreamCache& DisplayInputStreamCache::instance() {
  static DisplayInputStreamCache* cache =
      new DisplayInputStreamCache(SystemEventSource::system());  // never destroyed
  return *cache;
}

// The queue exists before either observer is installed, because both handlers use it and a report
// may come as soon as it is registered for.
DisplayInputStreamCache::DisplayInputStreamCache(SystemEventSourcePtr systemEvents)
    : _syncQueue(makeQueue("com.tesmora.DisplayInputStreamCache.syncq")),
      _systemEvents(std::move(systemEvents)) {
  if (_systemEvents)
    _wakeObserver = _systemEvents->addSleepObserver([this](bool sleeping) {
      if (!sleeping) onDidWakeNotification();
    });
  const int32_t status =
      DisplayBackend::registerReconfigurationCallback(&DisplayInputStreamCache::onDisplayChanged, this);
  // A failed registration is only logged: adaptors are still handed out, but the backend reports
  // no display changes.
  if (status != kDisplaySuccess)
    SLOG_ERROR("init()", "CGDisplayRegisterReconfigurationCallback status: %d", status);
}

DisplayInputStreamCache::~DisplayInputStreamCache() {
  // Comes before the drain below, since a wake-up queued after it would run with a dangling this.
  if (_systemEvents) _systemEvents->removeObserver(_wakeObserver);
  DisplayBackend::removeReconfigurationCallback(&DisplayInputStreamCache::onDisplayChanged, this);
  _syncQueue->sync([] {});  // what the observers scheduled has run
}

void DisplayInputStreamCache::onDisplayChanged(DisplayId displayId, uint32_t flags, void* userInfo) {
  interopDoCatchNoThrow(
      [&] { static_cast<DisplayInputStreamCache*>(userInfo)->handleDisplayChange(displayId, flags); });
}

CGDisplayStreamAdaptorPtr DisplayInputStreamCache::createDisplayStreamAdapter(DisplayId displayId) {
  SLOG_INFO("createDisplayStreamAdapter(_:)", "%u", displayId);
  CGDisplayStreamAdaptorPtr result;
  std::exception_ptr failure;
  // Searching and creating share one block, so two callers asking for the same display get the
  // same adaptor. An error is carried out of the block and rethrown to the caller; the list is
  // then unchanged.
  _syncQueue->sync([&] {
    try {
      for (const auto& a : _cache)
        if (a->displayId() == displayId) {
          result = a;
          return;
        }
      SLOG_INFO("createDisplayStreamAdapter(_:)", "creating new stream instance for display %u", displayId);
      auto adaptor = CGDisplayStreamAdaptor::make(displayId);
      _cache.push_back(adaptor);
      result = adaptor;
    } catch (...) {
      failure = std::current_exception();
    }
  });
  if (failure) std::rethrow_exception(failure);
  return result;
}

Promise<void> DisplayInputStreamCache::registerForChangeNotification(const DisplayInputStreamPtr& stream) {
  // The map holds a strong reference, so an input stays alive until it is unregistered or another
  // with the same UUID takes its place.
  return then_safe(Promise<void>::fulfilled(), _syncQueue,
                   [this, stream] { _registeredStreams[upperCase(stream->displayUUID())] = stream; });
}

Promise<void> DisplayInputStreamCache::unregisterForChangeNotification(const DisplayInputStreamPtr& stream) {
  return then_safe(Promise<void>::fulfilled(), _syncQueue, [this, stream] {
    auto it = _registeredStreams.find(upperCase(stream->displayUUID()));
    if (it == _registeredStreams.end()) return;
    // A newer input may have taken over this UUID; a late unregistration of the old one must not
    // remove it.
    if (it->second == stream) _registeredStreams.erase(it);
  });
}

void DisplayInputStreamCache::handleDisplayChange(DisplayId displayId, uint32_t flags) {
  SLOG_INFO("handleDisplayChange(_:_:)", "%u %X", displayId, flags);
  const DisplayBackendPtr backend = DisplayBackend::current();
  const std::optional<std::string> uuid = backend ? backend->uuidFromDisplayId(displayId) : std::nullopt;
  if (uuid) {
    asyncSafe(_syncQueue, [this, uuid, displayId, flags] {
      DisplayInputStreamPtr target;
      // The input of the changed display is preferred. Otherwise the first one in key order gets
      // the report, with the UUID of the display that changed, not its own.
      auto it = _registeredStreams.find(upperCase(*uuid));
      if (it != _registeredStreams.end())
        target = it->second;
      else if (!_registeredStreams.empty())
        target = _registeredStreams.begin()->second;
      if (target) target->handleDisplayChange(uuid, displayId, flags);
    });
    return;
  }
  // The display is gone: find, before the callback returns, which registered stream captured it.
  DisplayInputStreamPtr reporter;
  std::optional<std::string> attachedUuid;
  _syncQueue->sync([&] {
    if (_registeredStreams.empty()) return;
    reporter = _registeredStreams.begin()->second;
    for (const auto& [key, s] : _registeredStreams) {
      const auto adaptor = s->attachedStream();
      if (adaptor && adaptor->displayId() == displayId) {
        attachedUuid = key;
        break;
      }
    }
  });
  // The reporter is the first input in key order and need not be the one that captured the
  // display; attachedUuid says which that was. Without a match the report is dropped.
  if (reporter && attachedUuid) reporter->handleDisplayChange(attachedUuid, displayId, flags);
}

void DisplayInputStreamCache::onDidWakeNotification() {
  asyncSafe(_syncQueue, [this] { freeCache(); });
}

void DisplayInputStreamCache::freeCache() {
  SLOG_INFO("freeCache()", "%s", "");
  _cache.clear();
}

size_t DisplayInputStreamCache::cachedCount() {
  size_t n = 0;
  _syncQueue->sync([&] { n = _cache.size(); });
  return n;
}

DisplayInputStreamPtr DisplayInputStreamCache::registeredStream(const std::string& uuid) {
  DisplayInputStreamPtr s;
  _syncQueue->sync([&] {
    auto it = _registeredStreams.find(upperCase(uuid));
    if (it != _registeredStreams.end()) s = it->second;
  });
  return s;
}

}  // namespace brevant
