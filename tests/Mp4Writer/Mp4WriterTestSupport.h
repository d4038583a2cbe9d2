// Helpers of the MP4 writer's tests: log capture, a file stream that fails on demand, byte helpers and a
// small box walker. Test thread only.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Mp4Writer/Mp4Defs.h"
#include "Utils/Log.h"

namespace brevant::mp4test {

// Collects every composed log message while it lives.
class LogCapture {
 public:
  // The hook holds a raw `this`, so the object must stay where it was built; that is why copying
  // is deleted. The destructor body clears the hook before the mutex and the messages are
  // destroyed.
  LogCapture() {
    Log::setCaptureForTesting([this](const std::string& m) {
      std::lock_guard<std::mutex> lock(_mutex);
      _messages.push_back(m);
    });
  }
  ~LogCapture() { Log::setCaptureForTesting(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  bool contains(const std::string& part) const {
    std::lock_guard<std::mutex> lock(_mutex);
    for (const auto& m : _messages)
      if (m.find(part) != std::string::npos) return true;
    return false;
  }
  // Counts messages, not occurrences: a message that holds `part` twice adds one. An empty `part`
  // matches every message.
  size_t count(const std::string& part) const {
    std::lock_guard<std::mutex> lock(_mutex);
    size_t n = 0;
    for (const auto& m : _messages) n += m.find(part) != std::string::npos;
    return n;
  }
  void clear() {
    std::lock_guard<std::mutex> lock(_mutex);
    _messages.clear();
  }

 private:
  mutable std::mutex _mutex;
  std::vector<std::string> _messages;
};

// A file stream over memory that accepts at most `writeLimit` bytes in all, then writes short.
class MemoryByteStream final : public IByteStream {
 public:
  explicit MemoryByteStream(std::vector<uint8_t> bytes = {}, size_t writeLimit = SIZE_MAX)
      : _bytes(std::move(bytes)), _writeLimit(writeLimit) {}
  HRESULT Read(void* p, uint32_t cb, uint32_t* pcb) override {
    // A position at or past the end reads 0 bytes with S_OK; testing it first keeps the unsigned
    // subtraction from wrapping.
    const size_t n = _pos >= _bytes.size() ? 0 : std::min<size_t>(cb, _bytes.size() - _pos);
    if (n) std::memcpy(p, _bytes.data() + _pos, n);
    _pos += n;
    *pcb = static_cast<uint32_t>(n);
    return S_OK;
  }
  // A short write still returns S_OK, so the caller learns of it from `*pcb` alone. With a limit
  // of 10, two writes of 6 bytes store 6 and then 4.
  HRESULT Write(const void* p, uint32_t cb, uint32_t* pcb) override {
    const size_t n = std::min<size_t>(cb, _writeLimit - _written);
    // Grows the file but never shrinks it: overwriting in the middle keeps the tail, and a gap
    // left by seeking past the end is filled with zeros.
    if (_bytes.size() < _pos + n) _bytes.resize(_pos + n);
    if (n) std::memcpy(_bytes.data() + _pos, p, n);
    _pos += n;
    _written += n;
    *pcb = static_cast<uint32_t>(n);
    return S_OK;
  }
  HRESULT Seek(IBYTESTREAM_SEEK_ORIGIN origin, int64_t off, uint32_t, uint64_t* pos) override {
    // Any origin other than msoCurrent counts from the start of the file.
    _pos = static_cast<size_t>(origin == msoCurrent ? static_cast<int64_t>(_pos) + off : off);
    if (pos) *pos = _pos;
    return S_OK;
  }
  HRESULT GetLength(uint64_t* len) override {
    *len = _bytes.size();
    return S_OK;
  }
  HRESULT Flush() override { return S_OK; }
  HRESULT Close() override { return S_OK; }
  const std::vector<uint8_t>& bytes() const { return _bytes; }

 private:
  std::vector<uint8_t> _bytes;
  size_t _pos = 0;
  size_t _writeLimit;
  // Kept apart from `_pos`, so seeking back and overwriting still uses up the limit. The initial
  // bytes do not count towards it.
  size_t _written = 0;
};

// Characters that are not hex digits are dropped, so spaces may separate bytes, and an odd last
// digit is ignored: "01 0A f" gives 01 0A. A "0x" prefix would leave its 0 behind and shift the
// pairs.
inline std::vector<uint8_t> hexBytes(const std::string& hex) {
  std::vector<uint8_t> out;
  std::string digits;
  for (char c : hex)
    if (std::isxdigit(static_cast<unsigned char>(c))) digits += c;
  for (size_t i = 0; i + 1 < digits.size(); i += 2)
    out.push_back(static_cast<uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::vector<uint8_t> textBytes(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

// The readers below do not check bounds: the caller ensures that all the bytes read lie inside
// `b`.
inline uint32_t be32(const std::vector<uint8_t>& b, size_t at) {
  return (uint32_t(b[at]) << 24) | (uint32_t(b[at + 1]) << 16) | (uint32_t(b[at + 2]) << 8) |
         uint32_t(b[at + 3]);
}
inline uint64_t be64(const std::vector<uint8_t>& b, size_t at) {
  return (uint64_t(be32(b, at)) << 32) | be32(b, at + 4);
}
inline uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
  return uint32_t(b[at]) | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) |
         (uint32_t(b[at + 3]) << 24);
}

inline std::vector<uint8_t> slice(const std::vector<uint8_t>& b, size_t at, size_t n) {
  return std::vector<uint8_t>(b.begin() + static_cast<ptrdiff_t>(at),
                              b.begin() + static_cast<ptrdiff_t>(at + n));
}

// `offset` counts from the start of the searched buffer, and `size` includes the header.
struct Box {
  std::string type;
  size_t offset = 0;  // of the header
  size_t size = 0;
};

// The boxes lying one after the other in [begin, end).
inline std::vector<Box> boxesIn(const std::vector<uint8_t>& b, size_t begin, size_t end) {
  std::vector<Box> out;
  size_t at = begin;
  while (at + 8 <= end) {
    size_t size = be32(b, at);
    // Size 1 means that a 64-bit size follows the type. Without room for it the size stays 1 and
    // the next check ends the walk.
    if (size == 1 && at + 16 <= end) size = static_cast<size_t>(be64(b, at + 8));
    // Size 0 means that the box runs to the end of its surroundings.
    if (size == 0) size = end - at;
    // A damaged size ends the walk but keeps the boxes found so far. The minimum of 8 also ensures
    // that `at` advances.
    if (size < 8 || at + size > end) break;
    out.push_back({std::string(reinterpret_cast<const char*>(&b[at + 4]), 4), at, size});
    at += size;
  }
  return out;
}

// Bytes that a container's header takes before its children.
inline size_t childrenSkip(const std::string& type) {
  // The 8-byte box header, then 4 bytes of version and flags and a 4-byte entry count.
  if (type == "stsd") return 16;
  if (type == "avc1") return 86;
  if (type == "mp4a") return 36;
  if (type == "dref") return 16;
  return 8;
}

// The box at a path of types from the top ("moov/trak/mdia"); `nth` picks among boxes of the same type
// at the last level.
inline std::optional<Box> findBox(const std::vector<uint8_t>& b, const std::string& path, size_t nth = 0) {
  size_t begin = 0;
  size_t end = b.size();
  std::optional<Box> found;
  size_t start = 0;
  while (start <= path.size()) {
    const size_t slash = path.find('/', start);
    const std::string type =
        path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    const bool last = slash == std::string::npos;
    // Drops the parent found in the previous round, so a missing child gives nullopt and not its
    // parent.
    found.reset();
    size_t seen = 0;
    for (const Box& box : boxesIn(b, begin, end)) {
      if (box.type != type) continue;
      // Outer levels take their first match. "moov/trak/mdia" with `nth` 1 therefore looks for a
      // second mdia in the first trak, not for the second trak's mdia.
      if (last && seen++ != nth) continue;
      found = box;
      break;
    }
    if (!found) return std::nullopt;
    if (last) break;
    // Narrows the search to the children of the box found; offsets still count from the start of
    // `b`.
    begin = found->offset + childrenSkip(type);
    end = found->offset + found->size;
    start = slash + 1;
  }
  return found;
}

// Keeps file order and duplicates, so a test can compare the whole layout of a container.
inline std::vector<std::string> childTypes(const std::vector<uint8_t>& b, const Box& box) {
  std::vector<std::string> out;
  for (const Box& c : boxesIn(b, box.offset + childrenSkip(box.type), box.offset + box.size))
    out.push_back(c.type);
  return out;
}

}  // namespace brevant::mp4test
