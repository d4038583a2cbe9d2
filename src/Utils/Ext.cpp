/*
 * Makes serial queues, runs a block synchronously on a queue, joins paths and classifies video
 * formats by subtype and field count, keeping no state between calls.
 */
#include "Utils/Ext.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <exception>

#include "Utils/GlobalSettings.h"

namespace brevant {

DispatchQueuePtr makeQueue(const std::string& label) {
  return DispatchQueue::makeSerial(label, QoS::userInitiated);
}

void syncMain(const DispatchQueuePtr& queue, const std::function<void()>& fn) {
  if (DispatchQueue::main()->isCurrent()) {
    fn();
    return;
  }
  // The exception is caught inside the block and carried over to the calling thread. It is read
  // after sync has returned, so it needs no lock.
  std::exception_ptr failure;
  queue->sync([&] {
    try {
      fn();
    } catch (...) {
      failure = std::current_exception();
    }
  });
  if (failure) std::rethrow_exception(failure);
}

std::string relFilePath(const std::string& path, const std::string& base) {
  if (!path.empty() && path[0] == '/') return path;
  if (base.empty()) return path;
  return base.back() == '/' ? base + path : base + "/" + path;
}

bool isCompressedVideo(uint32_t subType) {
  std::string text;
  // Bytes are taken from the highest down and lowercased: 0x4A504547 reads as "JPEG" and becomes
  // "jpeg".
  for (int shift = 24; shift >= 0; shift -= 8) {
    const char c = char((subType >> shift) & 0xff);
    if (c == 0) break;  // the code is read as a zero-terminated text
    text += char(std::tolower(static_cast<unsigned char>(c)));
  }
  return text == "dmb1" || text == "jpeg" || text == "mjpg";
}

std::string interlacedSring(const FormatDescription& format) {
  auto count = asInt64(format.extension(kCMFormatDescriptionExtension_FieldCount));
  return (!count || *count == 1) ? "progressive" : "interlaced";
}

bool isCompressed(const FormatDescription& format) {
  return isCompressedVideo(format.mediaSubType());
}

}  // namespace brevant
