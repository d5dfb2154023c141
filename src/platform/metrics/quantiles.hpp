#pragma once
// Quantile estimation for summaries. A sketch keeps counts in logarithmic buckets, so any
// quantile is known within a fixed relative error using memory that grows with the range
// of the values (a few hundred buckets for microseconds to hours), never with their number.
// A window of such sketches lets old samples age out, so the quantiles describe recent
// behaviour rather than the whole life of the process.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <span>
#include <vector>

namespace folioark::metrics {

class QuantileSketch {
public:
    // Every quantile of the values added is returned within this relative error.
    explicit QuantileSketch(double relative_accuracy = 0.01);

    void add(double value);  // NaN is ignored
    void merge(const QuantileSketch& other);
    void clear();

    std::uint64_t count() const { return count_; }
    // q in [0, 1]; q = 0 and q = 1 give the exact minimum and maximum. NaN when empty.
    double quantile(double q) const;

private:
    int index_of(double magnitude) const;
    double value_of(int index) const;

    double gamma_;
    double log_gamma_;
    std::map<int, std::uint64_t> positive_;
    std::map<int, std::uint64_t> negative_;  // by the index of the magnitude
    std::uint64_t zero_ = 0;
    std::uint64_t count_ = 0;
    double min_ = 0;
    double max_ = 0;
};

// Samples of the last `max_age`, kept as `slices` sketches that expire one at a time: a
// sample leaves the window between max_age - max_age / slices and max_age after it came.
class WindowedQuantiles {
public:
    using Clock = std::chrono::steady_clock;

    WindowedQuantiles(double relative_accuracy, Clock::duration max_age, std::size_t slices, Clock::time_point now);

    void add(double value, Clock::time_point now);
    // One value per requested quantile, NaN for each when the window holds no sample.
    std::vector<double> quantiles(std::span<const double> qs, Clock::time_point now);

private:
    void advance(Clock::time_point now);

    std::vector<QuantileSketch> slices_;
    std::size_t head_ = 0;
    Clock::duration slice_length_;
    Clock::time_point head_start_;
    double relative_accuracy_;
};

}  // namespace folioark::metrics
