// Block buffers (CMBlockBuffer): the bytes of a sample, possibly in several pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace brevant {

// CoreMedia's block buffer statuses.
inline constexpr int32_t kCMBlockBufferNoErr = 0;
inline constexpr int32_t kCMBlockBufferBadOffsetParameterErr = -12703;
inline constexpr int32_t kCMBlockBufferBadLengthParameterErr = -12704;
inline constexpr int32_t kCMBlockBufferBadPointerParameterErr = -12705;

// Immutable once handed on; pieces are appended by its maker only, so it may be read from any thread.
class BlockBuffer {
 public:
  // One piece holding a copy of the bytes / taking the vector over. Empty pieces are never stored.
  static std::shared_ptr<BlockBuffer> make(std::vector<uint8_t> bytes);
  static std::shared_ptr<BlockBuffer> copy(const void* data, size_t size);
  // Empty; pieces are appended.
  static std::shared_ptr<BlockBuffer> makeEmpty();

  void appendPiece(std::vector<uint8_t> bytes);
  // A piece that refers to bytes kept alive by `owner`.
  void appendPiece(std::shared_ptr<const void> owner, const uint8_t* data, size_t size);

  size_t dataLength() const { return _length; }
  size_t pieceCount() const { return _pieces.size(); }
  const uint8_t* pieceData(size_t i) const { return _pieces[i].data; }
  size_t pieceSize(size_t i) const { return _pieces[i].size; }
  bool isContiguous() const { return _pieces.size() <= 1; }

  // CMBlockBufferGetDataPointer: the bytes at `offset` up to the end of their piece. Returns 0, or
  // kCMBlockBufferBadOffsetParameterErr for an offset at or past the end (also for an empty buffer).
  // Any output pointer may be null.
  int32_t getDataPointer(size_t offset, size_t* lengthAtOffset, size_t* totalLength,
                         const uint8_t** dataPointer) const;
  // Copies `length` bytes from `offset` into dst: 0, kCMBlockBufferBadOffsetParameterErr for an offset
  // at or past the end, kCMBlockBufferBadLengthParameterErr when the range runs past the end. Copying
  // 0 bytes at any offset up to the end succeeds.
  int32_t copyDataBytes(size_t offset, size_t length, void* dst) const;
  // All bytes in one vector.
  std::vector<uint8_t> contiguousCopy() const;

 private:
  struct Piece {
    std::shared_ptr<const void> owner;
    const uint8_t* data = nullptr;
    size_t size = 0;
  };
  std::vector<Piece> _pieces;
  size_t _length = 0;
};
using BlockBufferPtr = std::shared_ptr<BlockBuffer>;

}  // namespace brevant
