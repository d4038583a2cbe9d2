/*
 * Builds buffers out of separately owned pieces and checks that they read as one run of bytes.
 * Lengths add up and copies cross the borders between pieces, while a direct pointer reaches only
 * to the end of the piece it lands in. The copy and pointer tests pair offsets with the expected
 * status code. The last test follows a borrowed piece until the buffer lets go of it.
 */
#include "Platform/Media/BlockBuffer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace brevant {
namespace {

std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// "abc" | "defg" | "h", the last piece borrowed from an owner; an empty piece in between is dropped.
struct ThreePieces {
  // The x on either side would turn up in the contents if the borrowed pointer or length were off
  // by one.
  std::shared_ptr<std::string> owner = std::make_shared<std::string>("xhx");
  BlockBufferPtr buffer = BlockBuffer::makeEmpty();
  ThreePieces() {
    buffer->appendPiece(bytes("abc"));
    buffer->appendPiece(std::vector<uint8_t>{});
    buffer->appendPiece(bytes("defg"));
    buffer->appendPiece(owner, reinterpret_cast<const uint8_t*>(owner->data()) + 1, 1);
  }
};

TEST(BlockBuffer, PiecesAddUp) {
  ThreePieces f;
  EXPECT_EQ(f.buffer->dataLength(), 8u);
  EXPECT_EQ(f.buffer->pieceCount(), 3u);
  EXPECT_FALSE(f.buffer->isContiguous());
  EXPECT_EQ(f.buffer->contiguousCopy(), bytes("abcdefgh"));
  EXPECT_TRUE(BlockBuffer::copy("xyz", 3)->isContiguous());
  EXPECT_EQ(BlockBuffer::copy("xyz", 3)->contiguousCopy(), bytes("xyz"));
  // No input bytes still give a usable buffer of length zero.
  EXPECT_EQ(BlockBuffer::make({})->dataLength(), 0u);
}

TEST(BlockBuffer, CopyDataBytesAcrossPiecesAndOutOfBounds) {
  ThreePieces f;
  const size_t huge = std::numeric_limits<size_t>::max();
  struct Case {
    size_t offset, length;
    int32_t status;
    std::string expected;
  };
  // The offset is judged before the length. With 8 bytes, (8, 0) is an empty range at the very
  // end, but (8, 1) and (9, 0) are bad offsets. For (3, 6) the start is fine and 3 + 6 = 9 passes
  // the end, so the length is blamed. In the last row 1 + huge wraps to 0, which a check on the
  // plain sum would accept.
  const Case cases[] = {
      {0, 8, 0, "abcdefgh"},
      {2, 3, 0, "cde"},
      {1, 7, 0, "bcdefgh"},
      {7, 1, 0, "h"},
      {3, 4, 0, "defg"},
      {8, 0, 0, ""},
      {8, 1, kCMBlockBufferBadOffsetParameterErr, ""},
      {9, 0, kCMBlockBufferBadOffsetParameterErr, ""},
      {huge, 1, kCMBlockBufferBadOffsetParameterErr, ""},
      {3, 6, kCMBlockBufferBadLengthParameterErr, ""},
      {1, huge, kCMBlockBufferBadLengthParameterErr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset << " length " << c.length);
    // Sixteen dots are twice the longest valid copy, which leaves a tail to show writes past the
    // range.
    std::string out(16, '.');
    EXPECT_EQ(f.buffer->copyDataBytes(c.offset, c.length, out.data()), c.status);
    if (c.status == 0) {
      EXPECT_EQ(out.substr(0, c.length), c.expected);
      EXPECT_EQ(out.substr(c.length), std::string(16 - c.length, '.'));  // nothing beyond the range
    }
  }
}

TEST(BlockBuffer, GetDataPointerReturnsTheRestOfThePieceAtTheOffset) {
  ThreePieces f;
  struct Case {
    size_t offset;
    int32_t status;
    size_t lengthAtOffset;
    char first;
  };
  // Offset 2 is the last byte of "abc", so 1 byte remains; offset 3 opens "defg" with 4. Offset 8
  // is refused here, although copyDataBytes accepts it for a length of zero.
  const Case cases[] = {
      {0, 0, 3, 'a'}, {2, 0, 1, 'c'}, {3, 0, 4, 'd'}, {4, 0, 3, 'e'}, {7, 0, 1, 'h'},
      {8, kCMBlockBufferBadOffsetParameterErr, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "offset " << c.offset);
    // 99 matches no expected value, so both outputs must be written even when the call fails.
    size_t atOffset = 99, total = 99;
    const uint8_t* p = nullptr;
    EXPECT_EQ(f.buffer->getDataPointer(c.offset, &atOffset, &total, &p), c.status);
    EXPECT_EQ(total, 8u);
    EXPECT_EQ(atOffset, c.lengthAtOffset);
    if (c.status == 0) {
      ASSERT_NE(p, nullptr);
      EXPECT_EQ(char(*p), c.first);
    }
  }
  // Outputs are optional.
  const uint8_t* p = nullptr;
  EXPECT_EQ(f.buffer->getDataPointer(0, nullptr, nullptr, &p), 0);
  // In an empty buffer offset 0 is already the end, hence a bad offset.
  EXPECT_EQ(BlockBuffer::makeEmpty()->getDataPointer(0, nullptr, nullptr, &p),
            kCMBlockBufferBadOffsetParameterErr);
}

TEST(BlockBuffer, KeepsBorrowedBytesAliveUntilReleased) {
  auto owner = std::make_shared<std::vector<uint8_t>>(bytes("borrowed"));
  std::weak_ptr<std::vector<uint8_t>> watch = owner;
  auto buffer = BlockBuffer::makeEmpty();
  buffer->appendPiece(owner, owner->data(), owner->size());
  // From here the buffer holds the only strong reference, so the bytes live exactly as long as it
  // does.
  owner.reset();
  EXPECT_FALSE(watch.expired());
  EXPECT_EQ(buffer->contiguousCopy(), bytes("borrowed"));
  buffer.reset();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace brevant
