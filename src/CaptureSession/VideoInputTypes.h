// The video input types a capture session offers for its source: a ladder of sizes and rates for a
// display, every format and integer rate of a camera. Each entry's "description" is the text that the
// choice of a type is read back from. Stateless; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "Platform/Capture/CaptureDevice.h"
#include "Platform/Display/DisplayBackend.h"
#include "Platform/Value.h"

namespace brevant {

// Heights offered for a display, tallest first; only those not taller than the display's mode.
inline constexpr int kDisplayHeightLadder[] = {4320, 2160, 1080, 720, 640, 480};

// The display list for the display's current mode: for each height of the ladder that fits, the width
// keeping the mode's aspect ratio, at every integer rate from 1 up to the mode's refresh rate. A mode
// without a usable rate gives an empty list.
Value videoInputTypesForDisplay(const DisplayMode& mode);

// The camera list: every video format not excluded by `blackList` (pixel-format codes; one warning line
// per excluded format), at every integer rate of each of its rate ranges, without duplicates, the
// uncompressed formats moved before the compressed ones.
Value videoInputTypesForCamera(const std::vector<CaptureDeviceFormatPtr>& formats,
                               const std::vector<uint32_t>& blackList);

// The codes named by the setting "mediaTypeBlackList": texts of four characters, bare (2vuy) or quoted
// ('2vuy'); any other text gives 0. A value that is not a list of texts excludes nothing.
std::vector<uint32_t> mediaTypeBlackList(const Value& setting);

// The four characters between single quotes as a code, the first in the most significant byte; 0 for any
// other text.
uint32_t hfsTypeCodeFromFileType(const std::string& quoted);

// Moves every entry whose "compressed" is false before every one whose "compressed" is true by exchanging
// from both ends (the order within each group is not kept: U1 C1 U2 C2 U3 gives U1 U3 U2 C2 C1).
void moveUncompressedFirst(Value& list);

}  // namespace brevant
