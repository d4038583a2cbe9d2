// Media times with CoreMedia's semantics (CMTime): value / timescale seconds, with flags for invalid,
// rounded, infinite and indefinite times.
//
// CONTRACT (implemented in MediaTime.cpp):
// - makeWithSeconds(s, ts): value = s * ts (the product in double) rounded to nearest, halves away from
//   zero; NaN gives an invalid time, +-inf the infinities; a non-exact conversion sets hasBeenRounded.
//   ts <= 0: invalid.
// - add/subtract: invalid if either is invalid (or their epochs differ); otherwise indefinite if either
//   is indefinite; +inf + -inf (and inf - inf of one sign) indefinite; an infinite operand gives that
//   infinity. Otherwise exact in the least common multiple of the timescales when that fits in 32 bits,
//   else in the larger timescale, rounded (halves away from zero), with hasBeenRounded. A rounded
//   operand gives a rounded result.
// - Overflow, for every operation that makes a value: when the value does not fit 64 bits, the
//   timescale is halved (value rounded, hasBeenRounded) until it fits; a value that does not fit even at
//   timescale 1 becomes the infinity of its sign. convertScale keeps the asked timescale and gives the
//   infinity directly.
// - compare: -inf < finite < indefinite < +inf < invalid; each kind equals itself (invalid == invalid).
//   Finite times compare by epoch, then by exact value (cross-multiplied in 128 bits); the rounded flag
//   plays no part.
// - seconds(): value / timescale as a double; NaN for invalid and indefinite, +-inf for infinities.
// - convertScale(ts): rounded halves away from zero; non-numeric times are returned as they are.
// - multiplyByRatio(m, d): value * m / d in the same timescale (128-bit intermediate), rounded; d == 0
//   gives invalid. An infinity keeps or flips its sign with m / d; times 0 it is indefinite.
// - multiply(int32), multiplyByFloat64(double): as CMTimeMultiply / CMTimeMultiplyByFloat64 (same
//   rules; a NaN factor gives invalid).
// - maximum/minimum: invalid when either is invalid.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <string>

namespace brevant {

// A plain value, safe to copy between threads.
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

// Writes description() (test failure messages, logs).
std::ostream& operator<<(std::ostream& os, const MediaTime& t);

// Monotonic clock (CLOCK_MONOTONIC) in seconds: the system uptime of the engine. Display frames, camera
// and microphone samples and the engine's Wallclock all use it.
double monotonicSeconds();
// CLOCK_MONOTONIC in nanoseconds.
int64_t monotonicNanoseconds();

}  // namespace brevant
