#include "Platform/Uuid.h"

#include <uuid/uuid.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <cstring>

namespace brevant {
namespace {

std::string unparseUpper(const uuid_t u) {
  char text[37];
  uuid_unparse_upper(u, text);
  return text;
}

// SHA-1 of a short message (RFC 3174); only used for name-based UUIDs.
std::array<uint8_t, 20> sha1(const std::string& message) {
  uint32_t h[5] = {0x67452301, 0xEFCDAB89, 0x98BADCFE, 0x10325476, 0xC3D2E1F0};
  std::string m = message;
  const uint64_t bitLength = static_cast<uint64_t>(message.size()) * 8;
  m.push_back(static_cast<char>(0x80));
  while (m.size() % 64 != 56) m.push_back(0);
  for (int i = 7; i >= 0; --i) m.push_back(static_cast<char>((bitLength >> (i * 8)) & 0xff));
  auto rol = [](uint32_t v, int n) { return (v << n) | (v >> (32 - n)); };
  for (size_t chunk = 0; chunk < m.size(); chunk += 64) {
    uint32_t w[80];
    for (int i = 0; i < 16; ++i) {
      const auto* p = reinterpret_cast<const uint8_t*>(m.data() + chunk + i * 4);
      w[i] = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
    }
    for (int i = 16; i < 80; ++i) w[i] = rol(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; ++i) {
      uint32_t f, k;
      if (i < 20) { f = (b & c) | (~b & d); k = 0x5A827999; }
      else if (i < 40) { f = b ^ c ^ d; k = 0x6ED9EBA1; }
      else if (i < 60) { f = (b & c) | (b & d) | (c & d); k = 0x8F1BBCDC; }
      else { f = b ^ c ^ d; k = 0xCA62C1D6; }
      const uint32_t t = rol(a, 5) + f + e + k + w[i];
      e = d; d = c; c = rol(b, 30); b = a; a = t;
    }
    h[0] += a; h[1] += b; h[2] += c; h[3] += d; h[4] += e;
  }
  std::array<uint8_t, 20> out{};
  for (int i = 0; i < 5; ++i)
    for (int j = 0; j < 4; ++j) out[i * 4 + j] = static_cast<uint8_t>(h[i] >> (24 - j * 8));
  return out;
}

}  // namespace

std::string makeUuidString() {
  uuid_t u;
  uuid_generate_random(u);
  return unparseUpper(u);
}

std::string makeNameUuidString(const std::string& name) {
  // Namespace: the engine's own, fixed at random once.
  static const uint8_t ns[16] = {0x5b, 0x1e, 0x4c, 0x0a, 0x8f, 0x22, 0x4d, 0x61,
                                 0x9a, 0x3e, 0x0c, 0x7d, 0x21, 0x55, 0xe8, 0x14};
  const auto digest = sha1(std::string(reinterpret_cast<const char*>(ns), 16) + name);
  uuid_t u;
  std::memcpy(u, digest.data(), 16);
  u[6] = static_cast<uint8_t>((u[6] & 0x0f) | 0x50);
  u[8] = static_cast<uint8_t>((u[8] & 0x3f) | 0x80);
  return unparseUpper(u);
}

}  // namespace brevant
