// Latencies counted in log-linear buckets, for `enrolink decode --summary`
// on captures of any length: memory by the largest latency's size, not by
// how many there are. Below 256 µs every microsecond has a bucket of its
// own (exact); above, each doubling is split into 128 buckets, so a bucket
// is at most 1/128 (0.78 %) of its lowest value wide and the middle of a
// bucket is within 0.4 % of every value in it. The smallest and the
// largest value are kept exactly.
#ifndef ENROLINK_CLI_LATENCY_HISTOGRAM_H
#define ENROLINK_CLI_LATENCY_HISTOGRAM_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace cli {

class LatencyHistogram {
  public:
    // A latency in microseconds; a negative one counts as 0.
    void add(int64_t us);

    int64_t count() const { return count_; }
    // The smallest and the largest latency added (none added: 0).
    int64_t min() const { return min_; }
    int64_t max() const { return max_; }
    // The nearest-rank percentile (0 < p <= 100) of the latencies added,
    // some at least: the middle of the bucket that holds it, within min()
    // and max(); exact below 256 µs and for the lowest and highest rank.
    int64_t percentile(double p) const;

    // The bucket of a latency, and the lowest latency and the width of a
    // bucket.
    static size_t bucket(int64_t us);
    static int64_t lowest(size_t bucket);
    static int64_t width(size_t bucket);

  private:
    std::vector<int64_t> counts_;  // up to the largest latency's bucket
    int64_t count_ = 0;
    int64_t min_ = 0;
    int64_t max_ = 0;
};

}  // namespace cli

#endif
