// Byte buffers and write streams shared by every box writer. Every number written into a box is
// big-endian; the side files are written raw (little-endian) with WriteToStream. None of these objects is
// shared between threads: each belongs to the writer that uses it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "Mp4Writer/Mp4Defs.h"

namespace brevant {

// The write-only stream boxes are written through.
class ISimpleWriteStream {
 public:
  virtual ~ISimpleWriteStream() = default;
  virtual HRESULT Write(const void* pBytes, size_t cbLength) = 0;
};

// Over a file stream, which stays open as long as this object exists.
class CSimpleWriteStream final : public ISimpleWriteStream {
 public:
  explicit CSimpleWriteStream(std::shared_ptr<IByteStream> spStream) : m_spStream(std::move(spStream)) {}
  HRESULT Write(const void* pBytes, size_t cbLength) override;

 private:
  std::shared_ptr<IByteStream> m_spStream;
};

// Into memory (tests, and boxes assembled before they are written).
class CMemoryWriteStream final : public ISimpleWriteStream {
 public:
  HRESULT Write(const void* pBytes, size_t cbLength) override;
  const std::vector<uint8_t>& bytes() const { return m_bytes; }
  size_t writeCalls() const { return m_dwWriteCalls; }

 private:
  std::vector<uint8_t> m_bytes;
  size_t m_dwWriteCalls = 0;
};

// Whole transfers: a short transfer is the general failure (logged); a failing stream's status passes
// unchanged.
HRESULT WriteToStream(IByteStream* pStream, const void* pBytes, uint32_t cbLength);
HRESULT ReadFromStream(IByteStream* pStream, void* pBuffer, uint32_t cbLength);
inline HRESULT WriteToStream(const std::shared_ptr<IByteStream>& spStream, const void* pBytes,
                             uint32_t cbLength) {
  return WriteToStream(spStream.get(), pBytes, cbLength);
}
inline HRESULT ReadFromStream(const std::shared_ptr<IByteStream>& spStream, void* pBuffer,
                              uint32_t cbLength) {
  return ReadFromStream(spStream.get(), pBuffer, cbLength);
}

HRESULT bytestreamWriteAtomHeader(ISimpleWriteStream* pStream, const char* szType, uint32_t cbSize);
HRESULT bytestreamWriteBE32(IByteStream* pStream, uint32_t dwValue);
HRESULT bytestreamWriteBE64(IByteStream* pStream, uint64_t ullValue);
void ByteArrayAppendBE16(std::vector<uint8_t>& bytes, uint16_t wValue);
void ZeroMemory(void* pMemory, size_t cbLength);

// A chain of 64 KiB parts holding a track's per-sample table. Appends never move bytes already held.
// Users append whole entries of 4, 8 or 12 bytes; 65,520 bytes of storage per part is a multiple of each,
// so an entry never straddles two parts (UpdateBE32 relies on it).
class CBufferList {
 public:
  static constexpr size_t kPartSize = 65536;

  CBufferList() = default;
  CBufferList(const CBufferList&) = delete;
  CBufferList& operator=(const CBufferList&) = delete;
  ~CBufferList() { Clear(); }

  bool Reserve(uint32_t cbExtraSize);
  bool AppendBE32(uint32_t dwValue);
  bool AppendBE64(uint64_t ullValue);
  // Rewrites the 4 bytes that start `cbDistance` bytes before the end of the last part.
  void UpdateBE32(uint32_t cbDistance, uint32_t dwValue);
  uint32_t Size() const { return m_cbSize; }
  // One Write per part, in chain order.
  HRESULT WriteToStream(ISimpleWriteStream* pStream) const;
  void Clear();

  static constexpr size_t PartStorage() { return kPartSize - sizeof(void*) * 2; }

 private:
  struct Part {
    Part* pNext;
    uint8_t* pPos;
    uint8_t* data() { return reinterpret_cast<uint8_t*>(this + 1); }
  };

  uint32_t m_cbSize = 0;
  Part* m_pFirst = nullptr;
  Part* m_pCur = nullptr;
  uint8_t* m_pEnd = nullptr;
};

// Builder of the fixed part of one box. It knows no capacity and checks nothing: every user writes at
// most what its buffer holds.
class CStaticBufferBase {
 public:
  void WriteByte(uint8_t b) { *m_pPos++ = b; }
  void WriteBE16(uint16_t v) {
    WriteByte(static_cast<uint8_t>(v >> 8));
    WriteByte(static_cast<uint8_t>(v));
  }
  void WriteBE24(uint32_t v) {
    WriteByte(static_cast<uint8_t>(v >> 16));
    WriteByte(static_cast<uint8_t>(v >> 8));
    WriteByte(static_cast<uint8_t>(v));
  }
  void WriteBE32(uint32_t v) {
    WriteBE16(static_cast<uint16_t>(v >> 16));
    WriteBE16(static_cast<uint16_t>(v));
  }
  void WriteBE64(uint64_t v) {
    WriteBE32(static_cast<uint32_t>(v >> 32));
    WriteBE32(static_cast<uint32_t>(v));
  }
  // The first four characters, no terminator.
  void WriteAtomName(const char* sz) { Write(sz, 4); }
  void WriteAtomHeader(const char* szType, uint32_t cbSize) {
    WriteBE32(cbSize);
    WriteAtomName(szType);
  }
  void Write(const void* p, uint32_t cb);
  // The 3x3 transformation matrix (ISO/IEC 14496-12 8.3.2): whole-number a, b, c, d, tx, ty in 16.16
  // fixed point, the last column 0, 0, 1.0 in 2.30.
  void WriteMatrix(int16_t a, int16_t b, int16_t c, int16_t d, int16_t tx, int16_t ty);

 protected:
  CStaticBufferBase() = default;
  uint8_t* m_pPos = nullptr;
};

template <size_t N>
class CStaticBuffer final : public CStaticBufferBase {
 public:
  CStaticBuffer() { Reset(); }
  CStaticBuffer(const CStaticBuffer&) = delete;
  CStaticBuffer& operator=(const CStaticBuffer&) = delete;

  void Reset() { m_pPos = m_buffer; }
  uint32_t Size() const { return static_cast<uint32_t>(m_pPos - m_buffer); }
  const uint8_t* Data() const { return m_buffer; }
  HRESULT WriteToStream(ISimpleWriteStream* pStream) const { return pStream->Write(m_buffer, Size()); }
  HRESULT WriteToStream(IByteStream* pStream) const requires(N == 4 || N == 8) {
    return ::brevant::WriteToStream(pStream, m_buffer, Size());
  }

 private:
  uint8_t m_buffer[N] = {};
};

// The same builder over storage sized when it is made.
class CDynamicBuffer final : public CStaticBufferBase {
 public:
  explicit CDynamicBuffer(size_t cbLength) : m_buffer(cbLength, 0) { Reset(); }
  CDynamicBuffer(const CDynamicBuffer&) = delete;
  CDynamicBuffer& operator=(const CDynamicBuffer&) = delete;

  void Reset() { m_pPos = m_buffer.data(); }
  uint32_t Size() const { return static_cast<uint32_t>(m_pPos - m_buffer.data()); }
  const uint8_t* Data() const { return m_buffer.data(); }
  HRESULT WriteToStream(ISimpleWriteStream* pStream) const { return pStream->Write(m_buffer.data(), Size()); }

 private:
  std::vector<uint8_t> m_buffer;
};

}  // namespace brevant
