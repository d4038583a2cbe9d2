// The size of a preview still image: the box given by the "monitoring_PreviewImageMaxWidth" and
// "monitoring_PreviewImageMaxHeight" settings, never larger than the image. Stateless; any thread.
#pragma once

#include <optional>

#include "Platform/Value.h"
#include "Utils/ImageUtils.h"

namespace brevant {

// Both settings texts holding numbers: the box (min(max width, width), min(max height, height)); either
// absent or no text: the image's own size; a text that is no number: none (encoded as it is).
std::optional<Size> previewImageTarget(const Size& image, const Value& maxWidth, const Value& maxHeight);

// A 32-bit float from a whole text in the platform's standard number form ("320", "320.5", "-1e2"); none
// for anything else ("320px", "", " 320").
std::optional<float> floatFromText(const std::string& text);

}  // namespace brevant
