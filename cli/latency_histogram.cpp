/*
 * Keeps latencies as counts in buckets that widen with the value, and reads percentiles back from
 * those counts. add() raises the count at the index bucket() computes; percentile() walks the
 * counts upward and answers from lowest() and width(). Those three static functions share one
 * numbering, so a change to one must be matched in the others.
 */
#include "cli/latency_histogram.h"

#include <algorithm>
#include <bit>
#include <cmath>

namespace cli {

namespace {

constexpr int kSubBits = 7;  // 128 buckets to a doubling
constexpr int64_t kSub = int64_t{1} << kSubBits;
constexpr int64_t kLinear = 2 * kSub;         // below 256 µs: a bucket each
constexpr int kFirstDoubling = kSubBits + 1;  // 256 = 2^8

}  // namespace

size_t LatencyHistogram::bucket(int64_t us) {
    if (us < kLinear) {
        return static_cast<size_t>(std::max<int64_t>(us, 0));
    }
    const auto doubling =
        static_cast<int>(std::bit_width(static_cast<uint64_t>(us))) - 1;  // 8 and up
    // For 300 µs, doubling is 8: 300 >> 1 is 150, less 128 is 22, and the bucket is 256 + 0 + 22 =
    // 278, which holds 300 and 301.
    const int64_t sub = (us >> (doubling - kSubBits)) - kSub;             // 0 to 127
    return static_cast<size_t>(kLinear + (doubling - kFirstDoubling) * kSub + sub);
}

int64_t LatencyHistogram::lowest(size_t bucket) {
    const auto index = static_cast<int64_t>(bucket);
    if (index < kLinear) {
        return index;
    }
    const int64_t doubling = kFirstDoubling + (index - kLinear) / kSub;
    return (kSub + (index - kLinear) % kSub) << (doubling - kSubBits);
}

int64_t LatencyHistogram::width(size_t bucket) {
    const auto index = static_cast<int64_t>(bucket);
    if (index < kLinear) {
        return 1;
    }
    return int64_t{1} << (kFirstDoubling + (index - kLinear) / kSub - kSubBits);
}

void LatencyHistogram::add(int64_t us) {
    us = std::max<int64_t>(us, 0);
    const size_t at = bucket(us);
    if (at >= counts_.size()) {
        counts_.resize(at + 1, 0);
    }
    ++counts_[at];
    min_ = count_ == 0 ? us : std::min(min_, us);
    max_ = count_ == 0 ? us : std::max(max_, us);
    ++count_;
}

int64_t LatencyHistogram::percentile(double p) const {
    // Rounding up gives the nearest rank: 50 % of 9 latencies is 4.5, so the 5th smallest. One
    // latency at least is needed, or the clamp's bounds would cross.
    const auto rank = std::clamp<int64_t>(
        static_cast<int64_t>(std::ceil(p / 100.0 * static_cast<double>(count_))), 1, count_);
    if (rank == 1) {
        return min_;
    }
    if (rank == count_) {
        return max_;
    }
    int64_t below = 0;
    for (size_t at = 0; at < counts_.size(); ++at) {
        below += counts_[at];
        if (below >= rank) {
            // The middle of the microseconds the bucket holds.
            return std::clamp(lowest(at) + (width(at) - 1) / 2, min_, max_);
        }
    }
    return max_;
}

}  // namespace cli
