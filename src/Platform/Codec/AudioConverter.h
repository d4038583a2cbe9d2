// The audio converter (AudioToolbox's AudioConverter and AudioFormat services): PCM in, AAC or MP3
// packets out, with the pull model of fill-complex-buffer. Backed by libavcodec's native "aac" encoder
// and by libmp3lame (through libavcodec), with libswresample in front of both, since they take only
// planar float. Also the CoreAudio list types and the PCM buffer-list view of a sample buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "Platform/Codec/OSStatus.h"
#include "Platform/Media/BlockBuffer.h"
#include "Platform/Media/FormatDescription.h"
#include "Platform/Media/FourCC.h"

namespace brevant {

class SampleBuffer;

inline constexpr OSStatus kAudio_ParamError = -50;

// One buffer of a list: interleaved PCM holds all channels in one buffer, non-interleaved one per buffer.
struct AudioBuffer {
  uint32_t mNumberChannels = 0;
  uint32_t mDataByteSize = 0;
  void* mData = nullptr;
};

// A variable-length list: mNumberBuffers records follow the count (storage sized with byteSize()).
struct AudioBufferList {
  uint32_t mNumberBuffers = 0;
  AudioBuffer mBuffers[1];

  AudioBuffer& buffer(size_t i) { return (&mBuffers[0])[i]; }
  const AudioBuffer& buffer(size_t i) const { return (&mBuffers[0])[i]; }
  static constexpr size_t byteSize(uint32_t numberBuffers) {
    return offsetof(AudioBufferList, mBuffers) + size_t(numberBuffers) * sizeof(AudioBuffer);
  }
};

struct AudioStreamPacketDescription {
  int64_t mStartOffset = 0;  // bytes from the start of the output buffer
  uint32_t mVariableFramesInPacket = 0;
  uint32_t mDataByteSize = 0;
};

struct AudioClassDescription {
  uint32_t mType = 0;
  uint32_t mSubType = 0;
  uint32_t mManufacturer = 0;
  bool operator==(const AudioClassDescription&) const = default;
};

// Format flags of 'aac ': the MPEG-4 object type.
inline constexpr uint32_t kMPEG4Object_AAC_LC = 2;

inline constexpr uint32_t kAudioEncoderComponentType = fourCC("aenc");
inline constexpr uint32_t kAppleSoftwareAudioCodecManufacturer = fourCC("appl");

// Properties of the format services.
inline constexpr uint32_t kAudioFormatProperty_FormatInfo = fourCC("fmti");
inline constexpr uint32_t kAudioFormatProperty_Encoders = fourCC("aven");
// Properties of a converter.
inline constexpr uint32_t kAudioConverterEncodeBitRate = fourCC("brat");
inline constexpr uint32_t kAudioConverterCurrentOutputStreamDescription = fourCC("acod");
inline constexpr uint32_t kAudioConverterCurrentInputStreamDescription = fourCC("acid");
inline constexpr uint32_t kAudioConverterPropertyMaximumOutputPacketSize = fourCC("xops");
// The encoder's delay: leading frames of its output that precede the first input frame (AAC's priming).
inline constexpr uint32_t kAudioConverterPrimeInfo = fourCC("prim");

struct AudioConverterPrimeInfo {
  uint32_t leadingFrames = 0;
  uint32_t trailingFrames = 0;
};

// Statuses.
inline constexpr OSStatus kAudioConverterErr_FormatNotSupported = OSStatus(fourCC("fmt?"));
inline constexpr OSStatus kAudioConverterErr_PropertyNotSupported = OSStatus(fourCC("prop"));
inline constexpr OSStatus kAudioConverterErr_InvalidInputSize = OSStatus(fourCC("insz"));
inline constexpr OSStatus kAudioConverterErr_BadPropertySizeError = OSStatus(fourCC("!siz"));
inline constexpr OSStatus kAudioConverterErr_UnspecifiedError = OSStatus(fourCC("what"));
inline constexpr OSStatus kAudioFormatUnsupportedDataFormatError = OSStatus(fourCC("fmt?"));
inline constexpr OSStatus kAudioFormatUnsupportedPropertyError = OSStatus(fourCC("prop"));
inline constexpr OSStatus kAudioFormatBadPropertySizeError = OSStatus(fourCC("!siz"));
inline constexpr OSStatus kAudioFormatBadSpecifierSizeError = OSStatus(fourCC("!spc"));
// The status an input procedure returns when it has no more input for the moment.
inline constexpr OSStatus kAudioConverterNoMoreInputNow = -12708;

// Single-threaded: used by one queue at a time (the audio encoder's worker queue).
class AudioConverter {
 public:
  // Asked for *ioNumberDataPackets input packets (PCM: frames); sets the count it gives and points the
  // buffers of ioData (one per source buffer, count preset) at the data, which must stay valid until the
  // next call or the return of fillComplexBuffer. Returning noErr with 0 packets ends the input stream:
  // the converter drains what it holds and delivers nothing more until reset().
  using InputDataProc = OSStatus (*)(AudioConverter* converter, uint32_t* ioNumberDataPackets,
                                     AudioBufferList* ioData,
                                     AudioStreamPacketDescription** outDataPacketDescription,
                                     void* inUserData);

  virtual ~AudioConverter() = default;

  // Fills the first buffer of outOutputData with up to *ioOutputDataPacketSize packets, described in
  // outPacketDescription; sets the count delivered and the bytes used. Returns noErr when the count
  // asked for was delivered (or the stream has ended), else the input procedure's status, with the
  // packets made until then still delivered.
  virtual OSStatus fillComplexBuffer(InputDataProc inputProc, void* inUserData,
                                     uint32_t* ioOutputDataPacketSize, AudioBufferList* outOutputData,
                                     AudioStreamPacketDescription* outPacketDescription) = 0;
  virtual OSStatus getProperty(uint32_t propertyID, uint32_t* ioPropertyDataSize, void* outPropertyData) = 0;
  virtual OSStatus setProperty(uint32_t propertyID, uint32_t propertyDataSize, const void* propertyData) = 0;
  // Drops every input frame and packet it holds; the next input starts a new stream.
  virtual OSStatus reset() = 0;
};
// Disposing of a converter is releasing it.
using AudioConverterRef = std::unique_ptr<AudioConverter>;

// The format services and the converter factory. platform() is the real one; tests derive from it to
// change single answers. Stateless; any thread.
class AudioFormatServices {
 public:
  static std::shared_ptr<AudioFormatServices> platform();
  virtual ~AudioFormatServices() = default;

  // 'aven' with a 4-byte format code as specifier: the byte size of the list of installed encoders.
  virtual OSStatus getPropertyInfo(uint32_t propertyID, uint32_t specifierSize, const void* specifier,
                                   uint32_t* outPropertyDataSize);
  // 'aven': the encoders (AudioClassDescription) of a format code. 'fmti' (no specifier): completes the
  // stream description in outPropertyData (frames per packet of AAC and MP3, bytes of PCM).
  virtual OSStatus getProperty(uint32_t propertyID, uint32_t specifierSize, const void* specifier,
                               uint32_t* ioPropertyDataSize, void* outPropertyData);
  // AudioConverterNewSpecific: linear PCM (8-bit unsigned, 16/32-bit signed, 32/64-bit float, native
  // endian, interleaved or not) to 'aac ' (AAC-LC) or '.mp3', with rate and channel conversion.
  virtual OSStatus newConverterSpecific(const AudioStreamBasicDescription& source,
                                        const AudioStreamBasicDescription& destination,
                                        uint32_t numberClassDescriptions,
                                        const AudioClassDescription* classDescriptions,
                                        AudioConverterRef* outConverter);
};

// CMSampleBufferGetAudioBufferListWithRetainedBlockBuffer for PCM samples: *sizeNeeded (when given)
// receives the byte size of the sample's list; when `out` is given, the list is written there (one
// buffer for interleaved PCM, one per channel otherwise) and *blockBufferOut receives the block
// buffer its pointers point into (a contiguous copy when the data lies in several pieces). The data
// must not be written through the list. Statuses: -12731 (no sample or no data), -12743 (not PCM audio),
// -12737 (outSize too small), -12744 (invalidated), -12742 (data size not a whole number of frames).
OSStatus sampleBufferGetAudioBufferListWithRetainedBlockBuffer(const SampleBuffer* sample, size_t* sizeNeeded,
                                                               AudioBufferList* out, size_t outSize,
                                                               BlockBufferPtr* blockBufferOut);

inline constexpr OSStatus kCMSampleBufferError_RequiredParameterMissing = -12731;
inline constexpr OSStatus kCMSampleBufferError_ArrayTooSmall = -12737;
inline constexpr OSStatus kCMSampleBufferError_InvalidSampleData = -12742;
inline constexpr OSStatus kCMSampleBufferError_InvalidMediaFormat = -12743;
inline constexpr OSStatus kCMSampleBufferError_Invalidated = -12744;

}  // namespace brevant
