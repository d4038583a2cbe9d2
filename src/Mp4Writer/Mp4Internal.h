// Constants shared by the writer's source files.
#pragma once

#include <cstddef>
#include <cstdint>

namespace brevant {

// The 48-byte head of every data file: "ftyp" (32 bytes) and the 16-byte header of the "mdat" box.
inline constexpr size_t kMp4HeaderSize = 48;
extern const uint8_t mp4Header[48];

// Chunk in which `.metadata` is read back: 1024 records.
inline constexpr size_t kMetadataChunkSize = 0x8000;

}  // namespace brevant
