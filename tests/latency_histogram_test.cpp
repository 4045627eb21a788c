// The summary's latency histogram (cli/latency_histogram.cpp): its buckets
// cover every latency once, none wider than 1 % of its lowest value, and
// the percentiles it gives are within 0.4 % of the exact nearest rank, the
// smallest and largest exact.
#include "cli/latency_histogram.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <vector>

#include "cases.h"

namespace {

using cli::LatencyHistogram;

// ---- Buckets ----

struct RangeCase : NamedCase {
    int64_t from;
    int64_t to;  // included
};

class Buckets : public ::testing::TestWithParam<RangeCase> {};

TEST_P(Buckets, EachLatencyInOneBucketAtMostOnePercentWide) {
    const RangeCase &c = GetParam();
    for (int64_t us = c.from;; ++us) {
        const size_t bucket = LatencyHistogram::bucket(us);
        const int64_t lowest = LatencyHistogram::lowest(bucket);
        const int64_t width = LatencyHistogram::width(bucket);
        ASSERT_LE(lowest, us) << us;
        ASSERT_LT(us - lowest, width) << us;
        // Below 256 µs a bucket holds one latency alone; above, at most
        // 1/128 of its lowest.
        ASSERT_TRUE(width == 1 || width * 128 <= lowest) << us;
        ASSERT_TRUE(width == 1 || width <= lowest / 100) << us;
        // The next bucket starts where this one ends.
        if (lowest <= std::numeric_limits<int64_t>::max() - width) {
            ASSERT_EQ(LatencyHistogram::lowest(bucket + 1), lowest + width) << us;
        }
        if (us == c.to) {
            break;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Latencies, Buckets,
                         ::testing::Values(RangeCase{{"EachMicrosecond"}, 0, 255},
                                           RangeCase{{"FirstDoubling"}, 256, 1024},
                                           RangeCase{{"Milliseconds"}, 1000, 200000},
                                           RangeCase{{"AroundTenSeconds"}, 9990000, 10010000},
                                           RangeCase{{"AroundAnHour"}, 3599990000, 3600010000},
                                           RangeCase{{"Highest"},
                                                     std::numeric_limits<int64_t>::max() - 100000,
                                                     std::numeric_limits<int64_t>::max()}),
                         CaseName());

TEST(Buckets, NegativeCountsAsZero) {
    LatencyHistogram histogram;
    histogram.add(-5);
    EXPECT_EQ(LatencyHistogram::bucket(-5), 0u);
    EXPECT_EQ(histogram.percentile(50), 0);
    EXPECT_EQ(histogram.min(), 0);
}

// ---- Percentiles against the exact nearest rank ----

// A fixed sequence of numbers in [0, 1).
class Numbers {
  public:
    double next() {
        state_ = state_ * 6364136223846793005ULL + 1442695040888963407ULL;
        return static_cast<double>(state_ >> 11) / 9007199254740992.0;
    }

  private:
    uint64_t state_ = 42;
};

struct SpreadCase : NamedCase {
    int count;
    std::function<int64_t(Numbers &)> latency_us;
};

class Percentiles : public ::testing::TestWithParam<SpreadCase> {};

TEST_P(Percentiles, WithinFourTenthsOfAPercentMinAndMaxExact) {
    const SpreadCase &c = GetParam();
    Numbers numbers;
    LatencyHistogram histogram;
    std::vector<int64_t> all;
    for (int i = 0; i < c.count; ++i) {
        all.push_back(c.latency_us(numbers));
        histogram.add(all.back());
    }
    std::sort(all.begin(), all.end());
    EXPECT_EQ(histogram.count(), c.count);
    EXPECT_EQ(histogram.min(), all.front());
    EXPECT_EQ(histogram.max(), all.back());
    for (double p : {0.01, 0.1, 1.0, 10.0, 25.0, 50.0, 75.0, 90.0, 95.0, 99.0, 99.9, 100.0}) {
        const auto rank = static_cast<size_t>(std::ceil(p / 100.0 * c.count));
        const int64_t exact = all[std::clamp<size_t>(rank, 1, all.size()) - 1];
        const int64_t given = histogram.percentile(p);
        // Within 1/256 of the exact: the middle of a bucket 1/128 wide.
        EXPECT_LE(std::abs(given - exact) * 256, exact)
            << "p" << p << ": " << given << " for " << exact;
        if (exact < 256 || rank <= 1 || p == 100.0) {
            EXPECT_EQ(given, exact) << "p" << p;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Spreads, Percentiles,
    ::testing::Values(
        SpreadCase{{"StatusAnswers"},
                   100000,
                   [](Numbers &n) { return 100 + static_cast<int64_t>(n.next() * 2900); }},
        // A tenth of a millisecond to ten seconds, evenly on a log scale.
        SpreadCase{
            {"FiveDecades"},
            100000,
            [](Numbers &n) { return static_cast<int64_t>(std::pow(10.0, 2 + 5 * n.next())); }},
        // Most in a millisecond, one in twenty delayed by 650 ms.
        SpreadCase{{"DelayedNowAndThen"},
                   50000,
                   [](Numbers &n) {
                       const bool delayed = n.next() < 0.05;
                       return 100 + static_cast<int64_t>(n.next() * 2900) + (delayed ? 650000 : 0);
                   }},
        SpreadCase{{"AllTheSame"}, 5000, [](Numbers &) { return int64_t{1234567}; }},
        SpreadCase{{"BelowTheFirstDoubling"},
                   5000,
                   [](Numbers &n) { return static_cast<int64_t>(n.next() * 256); }},
        SpreadCase{{"One"}, 1, [](Numbers &) { return int64_t{777777}; }},
        SpreadCase{{"Hours"},
                   1000,
                   [](Numbers &n) { return static_cast<int64_t>(3.6e9 * (1 + n.next())); }}),
    CaseName());

// ---- The figures themselves ----

struct FigureCase : NamedCase {
    std::vector<int64_t> latencies_us;
    double p;
    int64_t expected;
};

class Figures : public ::testing::TestWithParam<FigureCase> {};

TEST_P(Figures, TheMiddleOfTheBucket) {
    const FigureCase &c = GetParam();
    LatencyHistogram histogram;
    for (int64_t us : c.latencies_us) {
        histogram.add(us);
    }
    EXPECT_EQ(histogram.percentile(c.p), c.expected);
}

std::vector<int64_t> from_to(int64_t first, int64_t last) {
    std::vector<int64_t> out;
    for (int64_t us = first; us <= last; ++us) {
        out.push_back(us);
    }
    return out;
}

INSTANTIATE_TEST_SUITE_P(Latencies, Figures,
                         ::testing::Values(
                             // 11,499 µs lies in [11,456, 11,520): 64 µs wide above 8,192.
                             FigureCase{
                                 {"MedianOfThreeThousand"}, from_to(10000, 12999), 50, 11487},
                             // 12,849 µs in [12,800, 12,864).
                             FigureCase{{"P95OfThreeThousand"}, from_to(10000, 12999), 95, 12831},
                             FigureCase{{"MaxOfThreeThousand"}, from_to(10000, 12999), 100, 12999},
                             // The lowest rank is the smallest latency, not its bucket's middle.
                             FigureCase{{"LowestRankIsTheMin"}, {10001, 20000, 30000}, 1, 10001},
                             FigureCase{{"NextRankIsTheMiddle"}, {10001, 10002, 30000}, 50, 10015},
                             // Below 256 µs: each microsecond its own bucket.
                             FigureCase{{"ExactBelow256"}, {5, 7, 250}, 50, 7},
                             // 300 and 301 µs share a bucket 2 µs wide: its middle is 300.
                             FigureCase{{"SharedBucket"}, {300, 301, 301}, 50, 300}),
                         CaseName());

}  // namespace
