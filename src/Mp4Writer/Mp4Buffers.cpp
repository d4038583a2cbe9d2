/*
 * Moves whole runs of bytes between memory and streams and lays numbers out big-endian. Small
 * fixed values are built in a stack buffer and handed over in one write, while growing tables
 * collect in a chain of heap parts that is later written out part by part. The file helpers turn a
 * short transfer into a failure, so their callers need only test the status.
 */
#include "Mp4Writer/Mp4Buffers.h"

#include <cstdlib>
#include <cstring>

namespace brevant {

HRESULT CSimpleWriteStream::Write(const void* pBytes, size_t cbLength) {
  return WriteToStream(m_spStream.get(), pBytes, static_cast<uint32_t>(cbLength));
}

HRESULT CMemoryWriteStream::Write(const void* pBytes, size_t cbLength) {
  const auto* p = static_cast<const uint8_t*>(pBytes);
  m_bytes.insert(m_bytes.end(), p, p + cbLength);
  // Counts calls apart from bytes, so one write of 8 bytes can be told from two of 4; a
  // zero-length write counts too.
  ++m_dwWriteCalls;
  return S_OK;
}

HRESULT WriteToStream(IByteStream* pStream, const void* pBytes, uint32_t cbLength) {
  CHECK_POINTER_NAMED(pStream, "pStream");
  uint32_t cbWritten = 0;
  const HRESULT hr = pStream->Write(pBytes, cbLength, &cbWritten);
  if (FAILED(hr)) return hr;
  if (cbWritten != cbLength) {
    BLOG_ERROR("%s", "wrong number of bytes written");
    return E_FAIL;
  }
  return hr;
}

HRESULT ReadFromStream(IByteStream* pStream, void* pBuffer, uint32_t cbLength) {
  CHECK_POINTER_NAMED(pStream, "pStream");
  uint32_t cbRead = 0;
  const HRESULT hr = pStream->Read(pBuffer, cbLength, &cbRead);
  if (FAILED(hr)) return hr;
  // IByteStream::Read reports end of file as success with a smaller count. Asking for 8 bytes with
  // 5 left therefore ends here as E_FAIL, with those 5 already in pBuffer.
  if (cbRead != cbLength) {
    BLOG_ERROR("%s", "wrong number of bytes read");
    return E_FAIL;
  }
  return hr;
}

// The size goes out as given, ahead of the type; nothing is added to it for the 8 header bytes.
HRESULT bytestreamWriteAtomHeader(ISimpleWriteStream* pStream, const char* szType, uint32_t cbSize) {
  CStaticBuffer<8> buf;
  buf.WriteAtomHeader(szType, cbSize);
  return buf.WriteToStream(pStream);
}

HRESULT bytestreamWriteBE32(IByteStream* pStream, uint32_t dwValue) {
  CStaticBuffer<4> buf;
  buf.WriteBE32(dwValue);
  return buf.WriteToStream(pStream);
}

HRESULT bytestreamWriteBE64(IByteStream* pStream, uint64_t ullValue) {
  CStaticBuffer<8> buf;
  buf.WriteBE64(ullValue);
  return buf.WriteToStream(pStream);
}

void ByteArrayAppendBE16(std::vector<uint8_t>& bytes, uint16_t wValue) {
  bytes.push_back(static_cast<uint8_t>(wValue >> 8));
  bytes.push_back(static_cast<uint8_t>(wValue));
}

void ZeroMemory(void* pMemory, size_t cbLength) {
  std::memset(pMemory, 0, cbLength);
}

// ---- CStaticBufferBase ------------------------------------------------------------------------------

void CStaticBufferBase::Write(const void* p, uint32_t cb) {
  // memcpy needs valid pointers even for a zero count, so with cb 0 the early return lets p be
  // null.
  if (cb == 0) return;
  std::memcpy(m_pPos, p, cb);
  m_pPos += cb;
}

void CStaticBufferBase::WriteMatrix(int16_t a, int16_t b, int16_t c, int16_t d, int16_t tx, int16_t ty) {
  // Multiplying keeps the sign: 1 becomes 0x00010000 and -1 becomes 0xFFFF0000. Even -32768 gives
  // exactly -2^31, so the 32-bit product cannot overflow.
  auto fixed16 = [](int16_t v) { return static_cast<uint32_t>(static_cast<int32_t>(v) * 65536); };
  WriteBE32(fixed16(a));   // a
  WriteBE32(fixed16(b));   // b
  WriteBE32(0);            // u
  WriteBE32(fixed16(c));   // c
  WriteBE32(fixed16(d));   // d
  WriteBE32(0);            // v
  WriteBE32(fixed16(tx));  // x
  WriteBE32(fixed16(ty));  // y
  WriteBE32(0x40000000);   // w = 1.0 in 2.30
}

// ---- CBufferList --------------------------------------------------------------------------------------

bool CBufferList::Reserve(uint32_t cbExtraSize) {
  // Only the last part is filled. With 8-byte pointers it stores 65,520 bytes, so 8,190 entries of
  // 8 bytes fit and the next one opens a new part.
  if (m_pCur && m_pCur->pPos + cbExtraSize <= m_pEnd) return true;
  void* block = std::malloc(kPartSize);
  if (!block) {
    BLOG_ERROR("%s", "malloc failed");
    return false;
  }
  auto* part = static_cast<Part*>(block);
  part->pNext = nullptr;
  part->pPos = part->data();
  m_pEnd = static_cast<uint8_t*>(block) + kPartSize;
  if (!m_pFirst)
    m_pFirst = part;
  else
    m_pCur->pNext = part;
  m_pCur = part;
  return true;
}

bool CBufferList::AppendBE32(uint32_t dwValue) {
  if (!Reserve(4)) return false;
  uint8_t* p = m_pCur->pPos;
  p[0] = static_cast<uint8_t>(dwValue >> 24);
  p[1] = static_cast<uint8_t>(dwValue >> 16);
  p[2] = static_cast<uint8_t>(dwValue >> 8);
  p[3] = static_cast<uint8_t>(dwValue);
  m_pCur->pPos += 4;
  m_cbSize += 4;
  return true;
}

bool CBufferList::AppendBE64(uint64_t ullValue) {
  if (!Reserve(8)) return false;
  uint8_t* p = m_pCur->pPos;
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(ullValue >> (56 - 8 * i));
  m_pCur->pPos += 8;
  m_cbSize += 8;
  return true;
}

// Patches a value already appended and leaves the sizes alone. After two AppendBE32 calls in one
// part, distance 8 addresses the first value and 4 the second. An empty list, or a distance
// reaching before the last part's data, is ignored without a report.
void CBufferList::UpdateBE32(uint32_t cbDistance, uint32_t dwValue) {
  if (!m_pCur || static_cast<size_t>(m_pCur->pPos - m_pCur->data()) < cbDistance) return;
  uint8_t* p = m_pCur->pPos - cbDistance;
  p[0] = static_cast<uint8_t>(dwValue >> 24);
  p[1] = static_cast<uint8_t>(dwValue >> 16);
  p[2] = static_cast<uint8_t>(dwValue >> 8);
  p[3] = static_cast<uint8_t>(dwValue);
}

// An empty list makes no Write call and succeeds. A failure stops the loop with the earlier parts
// already in the stream.
HRESULT CBufferList::WriteToStream(ISimpleWriteStream* pStream) const {
  for (Part* pCur = m_pFirst; pCur; pCur = pCur->pNext) {
    CHECK_HR_TEXT("pStream->Write(pCur->data, (ULONG)(pCur->pPos - pCur->data))",
                  pStream->Write(pCur->data(), static_cast<size_t>(pCur->pPos - pCur->data())));
  }
  return S_OK;
}

void CBufferList::Clear() {
  Part* p = m_pFirst;
  while (p) {
    // The link lives inside the block, so it must be read before the block is freed.
    Part* next = p->pNext;
    std::free(p);
    p = next;
  }
  m_pFirst = m_pCur = nullptr;
  m_pEnd = nullptr;
  m_cbSize = 0;
}

}  // namespace brevant
