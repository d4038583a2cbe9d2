// Media times with CoreMedia's semantics (CMTime): value / timescale seconds, with flags for invalid,
// rounded, infinite and indefinite times.
//
// CONTRACT (implemented in MediaTime.cpp):
// - makeWithSeconds(s, ts): value = s * ts rounded to nearest, halves away from zero; NaN gives an
//   invalid time, +-inf the infinities; a non-exact conversion sets hasBeenRounded. ts <= 0: invalid.
// - add/subtract: invalid if either is invalid; +inf + -inf (and inf - inf) indefinite; an infinite
//   operand gives that infinity; indefinite gives indefinite. Otherwise exact in the least common
//   multiple of the timescales when that fits in 32 bits and the values fit in 64 bits, else in the
//   larger timescale, rounded (halves away from zero), with hasBeenRounded.
// - compare: invalid == invalid and greater than anything; +inf greater than everything valid but
//   less than invalid; indefinite between +inf and finite... exactly as CMTimeCompare; -inf smallest.
//   Finite times compare by exact value (cross-multiplied in 128 bits).
// - seconds(): value / timescale as a double; NaN for invalid and indefinite, +-inf for infinities.
// - convertScale(ts): rounded halves away from zero.
// - multiplyByRatio(m, d): value * m / d in the same timescale, rounded; d == 0 gives invalid.
// - multiply(int32), multiplyByFloat64(double): as CMTimeMultiply / CMTimeMultiplyByFloat64.
#pragma once

#include <cstdint>
#include <string>

namespace brevant {

struct MediaTime {
  enum Flags : uint32_t {
    kValid = 1u << 0,
    kHasBeenRounded = 1u << 1,
    kPositiveInfinity = 1u << 2,
    kNegativeInfinity = 1u << 3,
    kIndefinite = 1u << 4,
  };

  int64_t value = 0;
  int32_t timescale = 0;
  uint32_t flags = 0;
  int64_t epoch = 0;

  constexpr MediaTime() = default;
  constexpr MediaTime(int64_t v, int32_t ts, uint32_t f = kValid, int64_t e = 0)
      : value(v), timescale(ts), flags(f), epoch(e) {}

  static constexpr MediaTime make(int64_t v, int32_t ts) {
    return ts > 0 ? MediaTime(v, ts) : MediaTime();
  }
  static MediaTime makeWithSeconds(double seconds, int32_t timescale);
  static constexpr MediaTime zero() { return MediaTime(0, 1); }
  static constexpr MediaTime invalid() { return MediaTime(); }
  static constexpr MediaTime positiveInfinity() { return MediaTime(0, 0, kValid | kPositiveInfinity); }
  static constexpr MediaTime negativeInfinity() { return MediaTime(0, 0, kValid | kNegativeInfinity); }
  static constexpr MediaTime indefinite() { return MediaTime(0, 0, kValid | kIndefinite); }

  constexpr bool isValid() const { return (flags & kValid) != 0; }
  constexpr bool isNumeric() const {
    return (flags & (kValid | kPositiveInfinity | kNegativeInfinity | kIndefinite)) == kValid;
  }
  constexpr bool isPositiveInfinity() const { return isValid() && (flags & kPositiveInfinity); }
  constexpr bool isNegativeInfinity() const { return isValid() && (flags & kNegativeInfinity); }
  constexpr bool isIndefinite() const { return isValid() && (flags & kIndefinite); }
  constexpr bool hasBeenRounded() const { return (flags & kHasBeenRounded) != 0; }

  double seconds() const;
  MediaTime convertScale(int32_t newTimescale) const;
  MediaTime multiplyByRatio(int32_t multiplier, int32_t divisor) const;
  MediaTime multiply(int32_t multiplier) const;
  MediaTime multiplyByFloat64(double multiplier) const;
  MediaTime absolute() const;

  static MediaTime add(const MediaTime& a, const MediaTime& b);
  static MediaTime subtract(const MediaTime& a, const MediaTime& b);
  // -1, 0 or 1 as CMTimeCompare.
  static int compare(const MediaTime& a, const MediaTime& b);
  static MediaTime maximum(const MediaTime& a, const MediaTime& b);
  static MediaTime minimum(const MediaTime& a, const MediaTime& b);

  // Debug text such as "{45000/30000 = 1.500}" (CMTimeCopyDescription's shape).
  std::string description() const;
};

inline MediaTime operator+(const MediaTime& a, const MediaTime& b) { return MediaTime::add(a, b); }
inline MediaTime operator-(const MediaTime& a, const MediaTime& b) { return MediaTime::subtract(a, b); }
inline bool operator==(const MediaTime& a, const MediaTime& b) { return MediaTime::compare(a, b) == 0; }
inline bool operator!=(const MediaTime& a, const MediaTime& b) { return MediaTime::compare(a, b) != 0; }
inline bool operator<(const MediaTime& a, const MediaTime& b) { return MediaTime::compare(a, b) < 0; }
inline bool operator<=(const MediaTime& a, const MediaTime& b) { return MediaTime::compare(a, b) <= 0; }
inline bool operator>(const MediaTime& a, const MediaTime& b) { return MediaTime::compare(a, b) > 0; }
inline bool operator>=(const MediaTime& a, const MediaTime& b) { return MediaTime::compare(a, b) >= 0; }

// Monotonic clock (CLOCK_MONOTONIC) in seconds: the system uptime of the engine. Display frames, camera
// and microphone samples and the engine's Wallclock all use it.
double monotonicSeconds();
// CLOCK_MONOTONIC in nanoseconds.
int64_t monotonicNanoseconds();

}  // namespace brevant
