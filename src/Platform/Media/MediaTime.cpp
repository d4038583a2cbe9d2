/*
 * Computes on times held as a value over a timescale plus flag bits. Sums, differences and ratios
 * of finite times become an exact 128-bit fraction, and one shared helper rounds it, halves the
 * timescale on overflow and sets the rounded flag. The two operations that take a double repeat
 * that halving loop in floating point. Invalid, indefinite and infinite operands are sorted out
 * before any arithmetic, because their value and timescale hold no usable number. No state is kept
 * between calls.
 */
#include "Platform/Media/MediaTime.h"

#include <time.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <numeric>
#include <ostream>

namespace brevant {

namespace {

using i128 = __int128;

constexpr i128 kInt64Max = std::numeric_limits<int64_t>::max();
constexpr i128 kInt64Min = std::numeric_limits<int64_t>::min();

bool fitsInt64(i128 v) { return v >= kInt64Min && v <= kInt64Max; }

i128 abs128(i128 v) { return v < 0 ? -v : v; }

// n / d rounded half away from zero; d > 0. *exact tells whether the division had no remainder.
i128 roundDiv(i128 n, i128 d, bool* exact) {
  // C++ division truncates toward zero and the remainder takes the sign of n, so a half or more
  // must push q outward. The direction comes from n, since q may be 0: -1 / 2 gives q = 0, r = -1,
  // and the result is -1.
  i128 q = n / d;
  i128 r = n % d;
  *exact = r == 0;
  if (2 * abs128(r) >= d) q += n < 0 ? -1 : 1;
  return q;
}

MediaTime infinityWithSign(bool negative) {
  return negative ? MediaTime::negativeInfinity() : MediaTime::positiveInfinity();
}

// The time of exactly num / den seconds (den > 0), in `timescale` when its value fits 64 bits. When it
// does not, the timescale is halved until it fits (rounding); a value that overflows even at timescale
// 1 becomes the infinity of its sign.
MediaTime fromExactSeconds(i128 num, i128 den, int32_t timescale, bool rounded, int64_t epoch) {
  // Whole seconds bound the value at every timescale >= 1; beyond 2^64 nothing fits.
  const i128 whole = num / den;
  // whole and rem share the sign of num, so rounding the remainder part alone equals rounding the
  // full quotient: -7 / 2 at timescale 1 is -3 plus -1/2 rounded to -1, so -4.
  const i128 rem = num % den;
  if (abs128(whole) > (i128(1) << 64)) return infinityWithSign(num < 0);
  // Each pass starts again from the exact fraction, so rounding errors do not pile up as the
  // timescale shrinks.
  for (int32_t ts = timescale; ts >= 1; ts /= 2) {
    bool exact = false;
    // whole * ts stays below 2^96, rem * ts below 2^94 for the denominators used here.
    const i128 v = whole * ts + roundDiv(rem * ts, den, &exact);
    if (fitsInt64(v)) {
      uint32_t flags = MediaTime::kValid;
      // A reduced timescale counts as rounding even if the division came out even: 2^63 / 2 does
      // not fit at timescale 2 and becomes 2^62 at timescale 1, flagged.
      if (rounded || !exact || ts != timescale) flags |= MediaTime::kHasBeenRounded;
      return MediaTime(int64_t(v), ts, flags, epoch);
    }
  }
  return infinityWithSign(num < 0);
}

// Returns the flag bit itself rather than a bool, so that callers can OR it straight into a new
// flags word.
uint32_t roundedFlag(const MediaTime& a) { return a.flags & MediaTime::kHasBeenRounded; }

MediaTime addSigned(const MediaTime& a, const MediaTime& b, bool subtract) {
  if (!a.isValid() || !b.isValid()) return MediaTime::invalid();
  if (a.isIndefinite() || b.isIndefinite()) return MediaTime::indefinite();
  // Subtraction swaps the two infinities of b here, so the checks below serve both operations.
  const bool bPos = subtract ? b.isNegativeInfinity() : b.isPositiveInfinity();
  const bool bNeg = subtract ? b.isPositiveInfinity() : b.isNegativeInfinity();
  if ((a.isPositiveInfinity() && bNeg) || (a.isNegativeInfinity() && bPos)) return MediaTime::indefinite();
  if (a.isPositiveInfinity() || bPos) return MediaTime::positiveInfinity();
  if (a.isNegativeInfinity() || bNeg) return MediaTime::negativeInfinity();
  // std::lcm and the denominator passed on below rely on positive timescales.
  if (a.timescale <= 0 || b.timescale <= 0) return MediaTime::invalid();
  // Times of different epochs do not share a time line.
  if (a.epoch != b.epoch) return MediaTime::invalid();

  const bool rounded = (roundedFlag(a) | roundedFlag(b)) != 0;
  // Negated in 128 bits, because -(-2^63) does not fit in 64.
  const i128 bv = subtract ? -i128(b.value) : i128(b.value);
  if (a.timescale == b.timescale) {
    return fromExactSeconds(i128(a.value) + bv, a.timescale, a.timescale, rounded, a.epoch);
  }
  // The product of two 32-bit timescales stays below 2^62, so the multiple cannot overflow here.
  // For 1/30 + 1/25 it is 150; num / den is 55 / 750, which gives 11/150 exactly.
  const int64_t lcm = std::lcm(int64_t(a.timescale), int64_t(b.timescale));
  const int32_t ts = lcm <= std::numeric_limits<int32_t>::max()
                         ? int32_t(lcm)
                         : std::max(a.timescale, b.timescale);
  const i128 num = i128(a.value) * b.timescale + bv * a.timescale;
  const i128 den = i128(a.timescale) * b.timescale;
  return fromExactSeconds(num, den, ts, rounded, a.epoch);
}

// Rank of the non-numeric kinds in CMTimeCompare's order; finite times share rank 1.
int rank(const MediaTime& t) {
  if (!t.isValid()) return 4;
  if (t.isPositiveInfinity()) return 3;
  if (t.isIndefinite()) return 2;
  if (t.isNegativeInfinity()) return 0;
  return 1;
}

// Result of scaling a non-numeric time by a factor of sign `sign` (-1, 0, 1).
MediaTime scaleNonNumeric(const MediaTime& t, int sign) {
  if (!t.isValid()) return MediaTime::invalid();
  if (t.isIndefinite() || sign == 0) return MediaTime::indefinite();
  // Two negatives cancel: negative infinity scaled by a negative factor comes out positive.
  const bool negative = t.isNegativeInfinity() != (sign < 0);
  return infinityWithSign(negative);
}

}  // namespace

MediaTime MediaTime::makeWithSeconds(double seconds, int32_t timescale) {
  if (timescale <= 0 || std::isnan(seconds)) return invalid();
  if (std::isinf(seconds)) return infinityWithSign(seconds < 0);
  // Too large a product retries at half the timescale: 1e16 s at 1000 would be 1e19, so the result
  // is 5e18 at timescale 500, marked as rounded.
  for (int32_t ts = timescale; ts >= 1; ts /= 2) {
    // The product in double, as callers expect of decimal seconds: 0.0145 s at 1000 is 14.5, so 15.
    const double exact = seconds * ts;
    const double r = std::round(exact);
    // 2^63 is exactly representable; anything at or beyond it does not fit.
    if (std::fabs(r) < 9223372036854775808.0) {
      uint32_t flags = kValid;
      if (r != exact || ts != timescale) flags |= kHasBeenRounded;
      return MediaTime(static_cast<int64_t>(r), ts, flags);
    }
  }
  return infinityWithSign(seconds < 0);
}

double MediaTime::seconds() const {
  if (!isValid() || isIndefinite()) return std::numeric_limits<double>::quiet_NaN();
  if (isPositiveInfinity()) return std::numeric_limits<double>::infinity();
  if (isNegativeInfinity()) return -std::numeric_limits<double>::infinity();
  if (timescale <= 0) return std::numeric_limits<double>::quiet_NaN();
  return double(value) / double(timescale);
}

// Unlike the other conversions this one never lowers the timescale, so overflow goes straight to
// an infinity. Example: 1001/30000 at 600 is 20.02, stored as 20 with the rounded flag.
MediaTime MediaTime::convertScale(int32_t newTimescale) const {
  if (!isNumeric()) return isValid() ? *this : invalid();
  if (newTimescale <= 0 || timescale <= 0) return invalid();
  if (newTimescale == timescale) return *this;
  const i128 v = i128(value) * newTimescale;
  bool exact = false;
  const i128 q = roundDiv(v, timescale, &exact);
  if (!fitsInt64(q)) return infinityWithSign(value < 0);
  uint32_t f = kValid | roundedFlag(*this);
  if (!exact) f |= kHasBeenRounded;
  return MediaTime(int64_t(q), newTimescale, f, epoch);
}

MediaTime MediaTime::multiplyByRatio(int32_t multiplier, int32_t divisor) const {
  if (!isValid() || divisor == 0) return invalid();
  // The sign matters only for infinities; finite times carry it through num and den.
  const int sign = (multiplier == 0) ? 0 : ((multiplier < 0) != (divisor < 0) ? -1 : 1);
  if (!isNumeric()) return scaleNonNumeric(*this, sign);
  if (timescale <= 0) return invalid();
  i128 num = i128(value) * multiplier;
  i128 den = i128(divisor) * timescale;
  // roundDiv needs a positive denominator, so the sign moves to the numerator. For 10/30 times 2 /
  // -3, 20 / -90 becomes -20 / 90, and at timescale 30 that is -6.67, rounded to -7.
  if (den < 0) {
    num = -num;
    den = -den;
  }
  return fromExactSeconds(num, den, timescale, hasBeenRounded(), epoch);
}

MediaTime MediaTime::multiply(int32_t multiplier) const { return multiplyByRatio(multiplier, 1); }

MediaTime MediaTime::multiplyByFloat64(double multiplier) const {
  if (!isValid() || std::isnan(multiplier)) return invalid();
  const int sign = multiplier == 0 ? 0 : (multiplier < 0 ? -1 : 1);
  if (!isNumeric()) return scaleNonNumeric(*this, sign);
  if (timescale <= 0) return invalid();
  // Handled ahead of the loop, where zero times infinity would yield NaN.
  if (std::isinf(multiplier)) {
    if (value == 0) return indefinite();
    return infinityWithSign((value < 0) != (multiplier < 0));
  }
  for (int32_t ts = timescale; ts >= 1; ts /= 2) {
    // The ratio ts / timescale is 1 on the first pass and shrinks with each halving. 45/30 times
    // 0.5 gives 22.5, stored as 23/30 and flagged.
    const long double exact = static_cast<long double>(value) * multiplier * ts / timescale;
    const long double r = std::round(exact);
    if (std::fabs(r) < 9223372036854775808.0L) {
      uint32_t f = kValid | roundedFlag(*this);
      if (r != exact || ts != timescale) f |= kHasBeenRounded;
      return MediaTime(static_cast<int64_t>(r), ts, f, epoch);
    }
  }
  return infinityWithSign((value < 0) != (multiplier < 0));
}

MediaTime MediaTime::absolute() const {
  if (!isValid()) return invalid();
  if (isNegativeInfinity()) return positiveInfinity();
  if (!isNumeric()) return *this;
  if (value >= 0) return *this;
  // Goes through the helper because -2^63 has no positive 64-bit counterpart: at timescale 600 it
  // becomes 2^62 at 300, flagged as rounded.
  return fromExactSeconds(-i128(value), timescale, timescale, hasBeenRounded(), epoch);
}

MediaTime MediaTime::add(const MediaTime& a, const MediaTime& b) { return addSigned(a, b, false); }

MediaTime MediaTime::subtract(const MediaTime& a, const MediaTime& b) { return addSigned(a, b, true); }

int MediaTime::compare(const MediaTime& a, const MediaTime& b) {
  const int ra = rank(a);
  const int rb = rank(b);
  if (ra != rb) return ra < rb ? -1 : 1;
  if (ra != 1) return 0;
  if (a.epoch != b.epoch) return a.epoch < b.epoch ? -1 : 1;
  // A numeric time with a timescale <= 0 cannot be made through this API; order it by value alone.
  if (a.timescale <= 0 || b.timescale <= 0) return a.value < b.value ? -1 : (a.value > b.value ? 1 : 0);
  // Cross-multiplying avoids any division, so 1/2 and 500/1000 compare equal although their fields
  // differ.
  const i128 l = i128(a.value) * b.timescale;
  const i128 r = i128(b.value) * a.timescale;
  return l < r ? -1 : (l > r ? 1 : 0);
}

MediaTime MediaTime::maximum(const MediaTime& a, const MediaTime& b) {
  if (!a.isValid() || !b.isValid()) return invalid();
  // A tie returns a, which fixes the timescale and flags of the result when equal times are
  // written differently.
  return compare(a, b) >= 0 ? a : b;
}

MediaTime MediaTime::minimum(const MediaTime& a, const MediaTime& b) {
  // Needed because invalid ranks highest in compare: without this check the valid operand would
  // win and hide the invalid one.
  if (!a.isValid() || !b.isValid()) return invalid();
  return compare(a, b) <= 0 ? a : b;
}

std::string MediaTime::description() const {
  if (!isValid()) return "{INVALID}";
  if (isPositiveInfinity()) return "{+INFINITY}";
  if (isNegativeInfinity()) return "{-INFINITY}";
  if (isIndefinite()) return "{INDEFINITE}";
  char buf[128];
  // The special kinds have returned by now, so the fields are real numbers. A rounded 5/2 in epoch
  // 1 reads "{5/2 = 2.500, rounded, epoch 1}".
  std::snprintf(buf, sizeof buf, "{%lld/%d = %.3f%s", static_cast<long long>(value), timescale, seconds(),
                hasBeenRounded() ? ", rounded" : "");
  std::string s = buf;
  if (epoch != 0) s += ", epoch " + std::to_string(epoch);
  return s + "}";
}

std::ostream& operator<<(std::ostream& os, const MediaTime& t) { return os << t.description(); }

int64_t monotonicNanoseconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Widened to 64 bits before multiplying and kept in integers, so no nanoseconds are lost as they
  // can be in the double form below.
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

double monotonicSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

}  // namespace brevant
