/*
 * Builds format descriptions for video, H.264 and audio, answers lookups in them and compares
 * them. Each maker fills a fresh object and returns it as a pointer to const, so the fields are
 * not changed through it afterwards. Fields that do not apply to a kind keep their defaults, which
 * lets equals compare all of them without asking for the kind first.
 */
#include "Platform/Media/FormatDescription.h"

#include "Platform/Error.h"

namespace brevant {

namespace {

// Dictionaries compare by their keys and values, whatever the order of insertion.
bool valuesEqual(const Value& a, const Value& b) {
  if (a.is_object() && b.is_object()) {
    // Equal sizes plus every key of `a` found in `b` mean the key sets are the same, so `b` needs
    // no walk of its own.
    if (a.size() != b.size()) return false;
    for (auto it = a.begin(); it != a.end(); ++it) {
      auto other = b.find(it.key());
      if (other == b.end() || !valuesEqual(it.value(), *other)) return false;
    }
    return true;
  }
  // Unlike keys, array elements must match in order; they recurse so that dictionaries inside
  // arrays also ignore insertion order.
  if (a.is_array() && b.is_array()) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
      if (!valuesEqual(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

// Null extensions become an empty dictionary, so a description made with null equals one made with
// none.
Value objectOrEmpty(Value v) { return v.is_null() ? Value::object() : std::move(v); }

}  // namespace

std::shared_ptr<const FormatDescription> FormatDescription::makeVideo(uint32_t codecType, int32_t width,
                                                                      int32_t height, Value extensions) {
  auto d = std::make_shared<FormatDescription>();
  d->_mediaType = MediaType::video;
  d->_subType = codecType;
  d->_dimensions = {width, height};
  d->_extensions = objectOrEmpty(std::move(extensions));
  return d;
}

std::shared_ptr<const FormatDescription> FormatDescription::makeH264(
    std::vector<std::vector<uint8_t>> parameterSets, int32_t width, int32_t height, int nalUnitHeaderLength,
    Value extensions) {
  // Checks the count only; putting the SPS first is up to the caller. All checks run before the
  // object is made.
  if (parameterSets.size() < 2) {
    throw PlatformException("H.264 format description needs an SPS and a PPS, got " +
                            std::to_string(parameterSets.size()) + " parameter sets");
  }
  for (size_t i = 0; i < parameterSets.size(); ++i) {
    if (parameterSets[i].empty()) {
      throw PlatformException("H.264 format description: parameter set " + std::to_string(i) + " is empty");
    }
  }
  // The AVC sample format has no 3-byte length prefix, hence the gap.
  if (nalUnitHeaderLength != 1 && nalUnitHeaderLength != 2 && nalUnitHeaderLength != 4) {
    throw PlatformException("H.264 format description: NAL unit length size " +
                            std::to_string(nalUnitHeaderLength) + " is not 1, 2 or 4");
  }
  auto d = std::make_shared<FormatDescription>();
  d->_mediaType = MediaType::video;
  d->_subType = kCMVideoCodecType_H264;
  d->_dimensions = {width, height};
  d->_parameterSets = std::move(parameterSets);
  d->_nalUnitHeaderLength = nalUnitHeaderLength;
  d->_extensions = objectOrEmpty(std::move(extensions));
  return d;
}

std::shared_ptr<const FormatDescription> FormatDescription::makeAudio(const AudioStreamBasicDescription& asbd,
                                                                      std::vector<uint8_t> magicCookie,
                                                                      Value extensions) {
  auto d = std::make_shared<FormatDescription>();
  d->_mediaType = MediaType::audio;
  d->_subType = asbd.mFormatID;
  // Filling this optional is what makes audioStreamBasicDescription() non-null; the video makers
  // leave it empty.
  d->_asbd = asbd;
  d->_magicCookie = std::move(magicCookie);
  d->_extensions = objectOrEmpty(std::move(extensions));
  return d;
}

Value FormatDescription::extension(const std::string& key) const {
  if (!_extensions.is_object()) return nullptr;
  auto it = _extensions.find(key);
  // A missing key and a stored null look the same to the caller.
  return it == _extensions.end() ? Value() : *it;
}

int32_t FormatDescription::h264ParameterSetAtIndex(size_t index, const uint8_t** data, size_t* size,
                                                   size_t* count, int* nalUnitHeaderLength) const {
  // A description with the H.264 subtype that came from makeVideo has no parameter sets and fails
  // here too, with all outputs untouched.
  if (_mediaType != MediaType::video || _subType != kCMVideoCodecType_H264 || _parameterSets.empty()) {
    return kCMFormatDescriptionError_InvalidParameter;
  }
  if (count) *count = _parameterSets.size();
  if (nalUnitHeaderLength) *nalUnitHeaderLength = _nalUnitHeaderLength;
  // Comes after the count and length size are written, so a caller can learn them with any index.
  // For two sets, index 2 gives count 2 and the error, and leaves data and size as they were.
  if (index >= _parameterSets.size()) return kCMFormatDescriptionError_InvalidParameter;
  if (data) *data = _parameterSets[index].data();
  if (size) *size = _parameterSets[index].size();
  return 0;
}

bool FormatDescription::equals(const FormatDescription& other) const {
  if (this == &other) return true;
  // The cheap fields come first and the recursive walk through the extensions last, so most
  // differences end the comparison early. Two empty stream descriptions count as equal, which lets
  // video formats match.
  return _mediaType == other._mediaType && _subType == other._subType && _dimensions == other._dimensions &&
         _parameterSets == other._parameterSets && _nalUnitHeaderLength == other._nalUnitHeaderLength &&
         _asbd == other._asbd && _magicCookie == other._magicCookie &&
         valuesEqual(_extensions, other._extensions);
}

}  // namespace brevant
