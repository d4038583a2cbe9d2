/*
 * Checks arithmetic on times kept as an integer value over a timescale, along with the invalid,
 * indefinite and infinite states. Tables of operands run through two helpers: one sorts a result
 * into its kind, the other demands the exact value, timescale and rounded flag. Halves round away
 * from zero and inexact results are flagged. When a value overflows, arithmetic halves the
 * timescale until it fits and gives infinity once that can't help, whereas convertScale must keep
 * the requested timescale and goes straight to infinity. The last test compares the clock
 * functions with the system's monotonic clock.
 */
#include "Platform/Media/MediaTime.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cmath>
#include <limits>
#include <vector>

namespace brevant {
namespace {

// 2^63 - 1, so adding one unit at the same timescale already overflows.
constexpr int64_t kMax64 = std::numeric_limits<int64_t>::max();

enum class Kind { invalid, negInf, finite, indefinite, posInf };

// Validity is asked first, so an invalid time is reported as invalid whatever its other flags say.
Kind kindOf(const MediaTime& t) {
  if (!t.isValid()) return Kind::invalid;
  if (t.isNegativeInfinity()) return Kind::negInf;
  if (t.isPositiveInfinity()) return Kind::posInf;
  if (t.isIndefinite()) return Kind::indefinite;
  return Kind::finite;
}

// Value, timescale and the rounded flag, exactly.
void expectExact(const MediaTime& t, int64_t value, int32_t timescale, bool rounded) {
  // Compares the raw fields because == treats 1/2 and 15000/30000 as equal, which would hide a
  // wrong timescale.
  EXPECT_EQ(kindOf(t), Kind::finite) << t.description();
  EXPECT_EQ(t.value, value) << t.description();
  EXPECT_EQ(t.timescale, timescale) << t.description();
  EXPECT_EQ(t.hasBeenRounded(), rounded) << t.description();
}

TEST(MediaTime, MakeWithSecondsRoundsHalfAwayFromZeroAndFlagsInexactValues) {
  struct Case {
    double seconds;
    int32_t timescale;
    int64_t value;
    int32_t resultTimescale;
    bool rounded;
  };
  // 0.0145 at 1000 is 14.5 and goes to 15, its negative to -15. At timescale 1, 0.4 becomes 0 but
  // keeps the flag, so a lost value can be told from a true zero. The single-precision 2.4 widens
  // to slightly more than 2.4, so 2400 is flagged as well. The last row is exact at 500 and is
  // still flagged, because the timescale isn't the one asked for.
  const Case cases[] = {
      {1.5, 30000, 45000, 30000, false},
      {0.014875, 1000, 15, 1000, true},
      {0.0145, 1000, 15, 1000, true},
      {-0.0145, 1000, -15, 1000, true},
      {0.5, 1, 1, 1, true},
      {-0.5, 1, -1, 1, true},
      {0.4, 1, 0, 1, true},
      {5.0, 1000, 5000, 1000, false},
      {0.0, 48000, 0, 48000, false},
      // 60 frames at 25 fps divided in single precision, then widened.
      {double(60.0f / 25.0f), 1000, 2400, 1000, true},
      {1.0 / 30.0, 1000, 33, 1000, true},
      {12345.678901, 30000, 370370367, 30000, true},
      // 1e16 s at 1000 overflows 64 bits; the timescale is halved until the value fits.
      {1e16, 1000, 5000000000000000000, 500, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.seconds << " @ " << c.timescale);
    expectExact(MediaTime::makeWithSeconds(c.seconds, c.timescale), c.value, c.resultTimescale, c.rounded);
  }
}

TEST(MediaTime, MakeWithSecondsOfSpecialValues) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    double seconds;
    int32_t timescale;
    Kind kind;
  };
  // A zero or negative timescale is invalid whatever the seconds are. 1e30 doesn't fit 64 bits
  // even at timescale 1, so halving can't save it and the result is the infinity of its sign.
  const Case cases[] = {
      {nan, 1000, Kind::invalid}, {inf, 1000, Kind::posInf},  {-inf, 1000, Kind::negInf},
      {1.0, 0, Kind::invalid},    {1.0, -600, Kind::invalid}, {1e30, 1000, Kind::posInf},
      {-1e30, 1000, Kind::negInf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.seconds << " @ " << c.timescale);
    EXPECT_EQ(kindOf(MediaTime::makeWithSeconds(c.seconds, c.timescale)), c.kind);
  }
  EXPECT_EQ(kindOf(MediaTime::make(1, 0)), Kind::invalid);
}

TEST(MediaTime, AddAndSubtractAcrossTimescales) {
  struct Case {
    MediaTime a, b;
    bool subtract;
    int64_t value;
    int32_t timescale;
    bool rounded;
  };
  // Operands meet at the least common multiple: 1/3 + 1/2 is 2/6 + 3/6 = 5/6. Sums aren't reduced,
  // so 1/2 + 1/2 stays 2/2. With the two primes even adding zero is flagged, as the first operand
  // had to be converted. In the first overflow row the sum is 2^63 halves; one halving gives 2^62
  // at timescale 1, flagged although exact.
  const Case cases[] = {
      {MediaTime(1, 3), MediaTime(1, 2), false, 5, 6, false},
      {MediaTime(1, 2), MediaTime(1, 3), true, 1, 6, false},
      {MediaTime(5, 600), MediaTime(7, 600), true, -2, 600, false},
      {MediaTime(45000, 30000), MediaTime(0, 1), false, 45000, 30000, false},
      // lcm(30000, 44100) = 4410000: 1001/30000 = 147147, 1024/44100 = 102400.
      {MediaTime(1001, 30000), MediaTime(1024, 44100), false, 249547, 4410000, false},
      {MediaTime(1001, 30000), MediaTime(1024, 44100), true, 44747, 4410000, false},
      {MediaTime(1024, 48000), MediaTime(1, 1000), false, 1072, 48000, false},
      // Two large primes: the lcm does not fit 32 bits, so the larger timescale, rounded.
      {MediaTime(1, 999999937), MediaTime(1, 1000000007), false, 2, 1000000007, true},
      {MediaTime(1000000, 999999937), MediaTime(0, 1000000007), false, 1000000, 1000000007, true},
      // 64-bit overflow: the timescale is halved until the value fits.
      {MediaTime(kMax64, 2), MediaTime(1, 2), false, int64_t(1) << 62, 1, true},
      {MediaTime(-kMax64, 4), MediaTime(5, 4), true, -(int64_t(1) << 62) - 2, 2, true},
      // A rounded operand makes a rounded result.
      {MediaTime(1, 2, MediaTime::kValid | MediaTime::kHasBeenRounded), MediaTime(1, 2), false, 2, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a.description() << (c.subtract ? " - " : " + ") << c.b.description());
    expectExact(c.subtract ? c.a - c.b : c.a + c.b, c.value, c.timescale, c.rounded);
  }
}

TEST(MediaTime, SumsBeyondEveryTimescaleBecomeInfinite) {
  // The timescale is already 1, so there is nothing left to halve.
  EXPECT_EQ(kindOf(MediaTime(kMax64, 1) + MediaTime(1, 1)), Kind::posInf);
  // Subtracts 2 because -kMax64 - 1 is the lowest 64-bit integer and would still fit.
  EXPECT_EQ(kindOf(MediaTime(-kMax64, 1) - MediaTime(2, 1)), Kind::negInf);
  EXPECT_EQ(kindOf(MediaTime(kMax64, 1) - MediaTime(-kMax64, 1000)), Kind::posInf);
}

TEST(MediaTime, NonNumericOperandsFollowTheAdditionRules) {
  const MediaTime invalid = MediaTime::invalid(), neg = MediaTime::negativeInfinity(), fin = MediaTime(3, 10),
                  ind = MediaTime::indefinite(), pos = MediaTime::positiveInfinity();
  using K = Kind;
  struct Case {
    MediaTime a, b;
    Kind sum, difference;
  };
  // Invalid wins over everything, then indefinite, then infinity over finite. Opposite infinities
  // cancel to indefinite in a sum, equal ones in a difference. The second operand changes sign
  // when subtracted, so finite minus positive infinity is negative infinity.
  const Case cases[] = {
      {invalid, fin, K::invalid, K::invalid},  {fin, invalid, K::invalid, K::invalid},
      {invalid, ind, K::invalid, K::invalid},  {pos, invalid, K::invalid, K::invalid},
      {ind, fin, K::indefinite, K::indefinite}, {fin, ind, K::indefinite, K::indefinite},
      {ind, pos, K::indefinite, K::indefinite}, {neg, ind, K::indefinite, K::indefinite},
      {pos, neg, K::indefinite, K::posInf},     {neg, pos, K::indefinite, K::negInf},
      {pos, pos, K::posInf, K::indefinite},     {neg, neg, K::negInf, K::indefinite},
      {pos, fin, K::posInf, K::posInf},         {fin, pos, K::posInf, K::negInf},
      {neg, fin, K::negInf, K::negInf},         {fin, neg, K::negInf, K::posInf},
      // Different epochs share no time line.
      {MediaTime(1, 10, MediaTime::kValid, 1), fin, K::invalid, K::invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.a.description() << " and " << c.b.description());
    EXPECT_EQ(kindOf(c.a + c.b), c.sum);
    EXPECT_EQ(kindOf(c.a - c.b), c.difference);
  }
}

TEST(MediaTime, CompareOrdersNegativeInfinityFiniteIndefinitePositiveInfinityInvalid) {
  // Strictly ascending.
  const std::vector<MediaTime> ascending = {
      MediaTime::negativeInfinity(),
      MediaTime(-kMax64, 1),
      MediaTime(-1, 1),
      MediaTime(0, 1),
      MediaTime(1, 3),
      MediaTime(1, 2),
      MediaTime(kMax64 - 1, std::numeric_limits<int32_t>::max()),
      MediaTime(kMax64, std::numeric_limits<int32_t>::max()),
      MediaTime(kMax64, 1),
      MediaTime(0, 1, MediaTime::kValid, 1),  // a later epoch
      MediaTime::indefinite(),
      MediaTime::positiveInfinity(),
      MediaTime::invalid(),
  };
  // Runs over all pairs in both orders and each entry against itself, so the ordering must be
  // antisymmetric as well. The two entries at the largest timescale differ by one unit in about
  // 2^63, which a double can't tell apart, so comparing seconds() would fail. The later epoch has
  // value 0 and still sorts after the largest finite time, so the epoch is weighed before the
  // value.
  for (size_t i = 0; i < ascending.size(); ++i) {
    for (size_t j = 0; j < ascending.size(); ++j) {
      const int expected = i < j ? -1 : (i > j ? 1 : 0);
      EXPECT_EQ(MediaTime::compare(ascending[i], ascending[j]), expected)
          << ascending[i].description() << " vs " << ascending[j].description();
    }
  }
  EXPECT_EQ(MediaTime(1, 2), MediaTime(15000, 30000));
  EXPECT_EQ(MediaTime(0, 1), MediaTime(0, 48000));
  // The rounded flag describes how a time came about and plays no part in equality.
  EXPECT_EQ(MediaTime(1, 2, MediaTime::kValid | MediaTime::kHasBeenRounded), MediaTime(1, 2));
  // Invalid times are equal whatever their value field holds.
  EXPECT_EQ(MediaTime::invalid(), MediaTime(5, 0, 0));
  // Invalid sorts last, so a minimum picked by compare alone would return 1/2. Both functions hand
  // an invalid operand on instead.
  EXPECT_EQ(MediaTime::minimum(MediaTime(1, 2), MediaTime::invalid()).isValid(), false);
  EXPECT_EQ(MediaTime::maximum(MediaTime(1, 2), MediaTime::invalid()).isValid(), false);
  EXPECT_EQ(MediaTime::minimum(MediaTime(1, 2), MediaTime(1, 3)), MediaTime(1, 3));
  EXPECT_EQ(MediaTime::maximum(MediaTime::negativeInfinity(), MediaTime(1, 3)), MediaTime(1, 3));
}

TEST(MediaTime, SecondsOfEveryKind) {
  // NaN is unequal even to itself, so isnan is needed here.
  EXPECT_TRUE(std::isnan(MediaTime::invalid().seconds()));
  EXPECT_TRUE(std::isnan(MediaTime::indefinite().seconds()));
  EXPECT_EQ(MediaTime::positiveInfinity().seconds(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(MediaTime::negativeInfinity().seconds(), -std::numeric_limits<double>::infinity());
  EXPECT_DOUBLE_EQ(MediaTime(45000, 30000).seconds(), 1.5);
  EXPECT_DOUBLE_EQ(MediaTime(-1024, 48000).seconds(), -1024.0 / 48000.0);
}

TEST(MediaTime, ConvertScale) {
  struct Case {
    MediaTime t;
    int32_t timescale;
    int64_t value;
    bool rounded;
  };
  // From 1000 to 100 the value is divided by 10. kMax64 ends in 7, so the quotient rounds up,
  // hence the + 1. Multiplying by 100 first overflows 64 bits, so this row needs a wider
  // intermediate.
  const Case cases[] = {
      {MediaTime(1, 3), 1000, 333, true},      {MediaTime(2, 3), 1000, 667, true},
      {MediaTime(1, 2), 1, 1, true},           {MediaTime(-1, 2), 1, -1, true},
      {MediaTime(45000, 30000), 1000, 1500, false}, {MediaTime(kMax64, 1000), 100, kMax64 / 10 + 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t.description());
    expectExact(c.t.convertScale(c.timescale), c.value, c.timescale, c.rounded);
  }
  EXPECT_EQ(kindOf(MediaTime(kMax64, 1).convertScale(1000)), Kind::posInf);
  // Converting to a zero timescale invalidates even a finite time.
  EXPECT_EQ(kindOf(MediaTime(1, 3).convertScale(0)), Kind::invalid);
  EXPECT_EQ(kindOf(MediaTime::invalid().convertScale(1000)), Kind::invalid);
  EXPECT_EQ(kindOf(MediaTime::negativeInfinity().convertScale(1000)), Kind::negInf);
}

TEST(MediaTime, MultiplyByRatioUsesAWideIntermediate) {
  struct Case {
    MediaTime t;
    int32_t m, d;
    int64_t value;
    int32_t timescale;
    bool rounded;
  };
  // The timescale stays and only the value is scaled: 10 * 4 / 16 = 2.5 becomes 3, and -2.5
  // becomes -3. Two negative factors cancel. In the last row the product is 13835058055282163709,
  // too large for 64 bits; halved with the timescale it ends in .5 and rounds up to the expected
  // value.
  const Case cases[] = {
      {MediaTime(10, 48000), 4, 16, 3, 48000, true},
      {MediaTime(-10, 48000), 4, 16, -3, 48000, true},
      {MediaTime(16, 1000), 10, 16, 10, 1000, false},
      {MediaTime(16, 1000), -10, -16, 10, 1000, false},
      {MediaTime(16, 1000), 10, -16, -10, 1000, false},
      // value * m exceeds 64 bits before the division.
      {MediaTime(kMax64 / 3, 1000), 3, 3, kMax64 / 3, 1000, false},
      {MediaTime(kMax64 / 2, 1000), 3, 1, 6917529027641081855, 500, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.t.description() << " * " << c.m << " / " << c.d);
    expectExact(c.t.multiplyByRatio(c.m, c.d), c.value, c.timescale, c.rounded);
  }
  EXPECT_EQ(kindOf(MediaTime(1, 3).multiplyByRatio(1, 0)), Kind::invalid);
  // The sign of the ratio carries over to infinities, while an indefinite time stays indefinite.
  EXPECT_EQ(kindOf(MediaTime::positiveInfinity().multiplyByRatio(-1, 2)), Kind::negInf);
  EXPECT_EQ(kindOf(MediaTime::indefinite().multiplyByRatio(1, 2)), Kind::indefinite);
  EXPECT_EQ(kindOf(MediaTime(kMax64, 1).multiplyByRatio(2, 1)), Kind::posInf);
}

TEST(MediaTime, MultiplyAndMultiplyByFloat64) {
  expectExact(MediaTime(1, 30).multiply(3), 3, 30, false);
  expectExact(MediaTime(1024, 48000).multiply(-2), -2048, 48000, false);
  expectExact(MediaTime(1000, 1000).multiplyByFloat64(0.5), 500, 1000, false);
  // Half a unit rounds to 1, and in the next line -1.5 rounds to -2: away from zero on both sides.
  expectExact(MediaTime(1, 1000).multiplyByFloat64(0.5), 1, 1000, true);
  expectExact(MediaTime(3, 1000).multiplyByFloat64(-0.5), -2, 1000, true);
  EXPECT_EQ(kindOf(MediaTime(1, 1000).multiplyByFloat64(std::nan(""))), Kind::invalid);
  EXPECT_EQ(kindOf(MediaTime(kMax64, 1).multiplyByFloat64(4.0)), Kind::posInf);
  EXPECT_EQ(kindOf(MediaTime::negativeInfinity().multiplyByFloat64(-2.0)), Kind::posInf);
}

TEST(MediaTime, AbsoluteValue) {
  expectExact(MediaTime(-5, 10).absolute(), 5, 10, false);
  expectExact(MediaTime(5, 10).absolute(), 5, 10, false);
  // The lowest 64-bit integer has no positive counterpart: 2^63 doesn't fit, so value and
  // timescale are halved to 2^62 over 1.
  expectExact(MediaTime(std::numeric_limits<int64_t>::min(), 2).absolute(), int64_t(1) << 62, 1, true);
  EXPECT_EQ(kindOf(MediaTime::negativeInfinity().absolute()), Kind::posInf);
  EXPECT_EQ(kindOf(MediaTime::invalid().absolute()), Kind::invalid);
}

TEST(MediaTime, Description) {
  // The stored fraction is printed unreduced, followed by the seconds to three decimals.
  EXPECT_EQ(MediaTime(45000, 30000).description(), "{45000/30000 = 1.500}");
  EXPECT_EQ(MediaTime::makeWithSeconds(0.014875, 1000).description(), "{15/1000 = 0.015, rounded}");
  EXPECT_EQ(MediaTime::invalid().description(), "{INVALID}");
  EXPECT_EQ(MediaTime::positiveInfinity().description(), "{+INFINITY}");
  EXPECT_EQ(MediaTime::negativeInfinity().description(), "{-INFINITY}");
  EXPECT_EQ(MediaTime::indefinite().description(), "{INDEFINITE}");
}

TEST(MediaTime, MonotonicClockIsClockMonotonic) {
  // The two direct readings enclose the calls under test. This clock never runs backwards, so the
  // bounds hold however long the test is held up in between.
  timespec before{}, after{};
  clock_gettime(CLOCK_MONOTONIC, &before);
  const int64_t ns = monotonicNanoseconds();
  const double s = monotonicSeconds();
  clock_gettime(CLOCK_MONOTONIC, &after);
  // The cast comes before the multiplication so that the product is formed in 64 bits.
  const int64_t b = int64_t(before.tv_sec) * 1000000000 + before.tv_nsec;
  const int64_t a = int64_t(after.tv_sec) * 1000000000 + after.tv_nsec;
  EXPECT_LE(b, ns);
  EXPECT_LE(ns, a);
  // Seconds in a double are subject to rounding, so this pair allows a microsecond on either side
  // where the integer bounds are exact.
  EXPECT_GE(s, double(b) * 1e-9 - 1e-6);
  EXPECT_LE(s, double(a) * 1e-9 + 1e-6);
}

}  // namespace
}  // namespace brevant
