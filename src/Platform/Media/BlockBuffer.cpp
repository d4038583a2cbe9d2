/*
 * Keeps a sample's bytes as a list of pieces and maps offsets in the whole onto them. The piece
 * list and _length grow together in the owner-taking appendPiece, so _length is the sum of the
 * piece sizes, and the readers depend on that. getDataPointer exposes part of one piece without
 * copying, while copyDataBytes and contiguousCopy join pieces.
 */
#include "Platform/Media/BlockBuffer.h"

#include <algorithm>
#include <cstring>

namespace brevant {

std::shared_ptr<BlockBuffer> BlockBuffer::make(std::vector<uint8_t> bytes) {
  auto b = makeEmpty();
  b->appendPiece(std::move(bytes));
  return b;
}

std::shared_ptr<BlockBuffer> BlockBuffer::copy(const void* data, size_t size) {
  const auto* p = static_cast<const uint8_t*>(data);
  return make(size ? std::vector<uint8_t>(p, p + size) : std::vector<uint8_t>());
}

std::shared_ptr<BlockBuffer> BlockBuffer::makeEmpty() { return std::make_shared<BlockBuffer>(); }

void BlockBuffer::appendPiece(std::vector<uint8_t> bytes) {
  if (bytes.empty()) return;
  // The vector moves into shared storage before its data pointer is taken, so the address stays
  // valid while _pieces grows.
  auto owned = std::make_shared<std::vector<uint8_t>>(std::move(bytes));
  const uint8_t* data = owned->data();
  const size_t size = owned->size();
  appendPiece(std::shared_ptr<const void>(owned, owned.get()), data, size);
}

void BlockBuffer::appendPiece(std::shared_ptr<const void> owner, const uint8_t* data, size_t size) {
  // Empty pieces would make offset lookups ambiguous; they add nothing.
  if (size == 0) return;
  _pieces.push_back(Piece{std::move(owner), data, size});
  _length += size;
}

int32_t BlockBuffer::getDataPointer(size_t offset, size_t* lengthAtOffset, size_t* totalLength,
                                    const uint8_t** dataPointer) const {
  if (offset >= _length) {
    if (lengthAtOffset) *lengthAtOffset = 0;
    if (totalLength) *totalLength = _length;
    if (dataPointer) *dataPointer = nullptr;
    return kCMBlockBufferBadOffsetParameterErr;
  }
  size_t start = 0;
  for (const Piece& p : _pieces) {
    // With pieces of 3 and 5 bytes, offset 4 falls in the second (start 3): the pointer is its
    // data + 1 and lengthAtOffset is 4.
    if (offset < start + p.size) {
      if (lengthAtOffset) *lengthAtOffset = start + p.size - offset;
      if (totalLength) *totalLength = _length;
      if (dataPointer) *dataPointer = p.data + (offset - start);
      return 0;
    }
    start += p.size;
  }
  return kCMBlockBufferBadOffsetParameterErr;  // not reached: offset < _length
}

int32_t BlockBuffer::copyDataBytes(size_t offset, size_t length, void* dst) const {
  if (length == 0) return offset <= _length ? 0 : kCMBlockBufferBadOffsetParameterErr;
  if (offset >= _length) return kCMBlockBufferBadOffsetParameterErr;
  // Subtracting cannot wrap, as offset is below _length here; offset + length could.
  if (length > _length - offset) return kCMBlockBufferBadLengthParameterErr;
  if (!dst) return kCMBlockBufferBadPointerParameterErr;
  auto* out = static_cast<uint8_t*>(dst);
  size_t start = 0;
  for (const Piece& p : _pieces) {
    if (length == 0) break;
    const size_t end = start + p.size;
    if (offset < end) {
      // After the first copy, offset equals the next piece's start, so `from` is 0 from then on.
      // With pieces of 3 and 5 bytes, offset 2 and length 4 take 1 byte from the first and 3 from
      // the second.
      const size_t from = offset - start;
      const size_t n = std::min(length, p.size - from);
      std::memcpy(out, p.data + from, n);
      out += n;
      offset += n;
      length -= n;
    }
    start = end;
  }
  return 0;
}

std::vector<uint8_t> BlockBuffer::contiguousCopy() const {
  std::vector<uint8_t> all;
  all.reserve(_length);
  for (const Piece& p : _pieces) all.insert(all.end(), p.data, p.data + p.size);
  return all;
}

}  // namespace brevant
