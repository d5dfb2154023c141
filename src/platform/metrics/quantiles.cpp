/*
 * Estimates quantiles from counts in logarithmic buckets, over a sliding window of time.
 * QuantileSketch maps each magnitude to a bucket index and later walks the buckets in value order
 * to find a rank. WindowedQuantiles keeps a ring of sketches, adds to the one at head_ and merges
 * them all to answer a query. Adding and querying both call advance() first, so expiry needs no
 * timer. Nothing here locks; callers must serialize access.
 */
#include "platform/metrics/quantiles.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>

namespace folioark::metrics {
namespace {
// Magnitudes below this count as zero; far below any duration or size worth telling apart.
constexpr double kSmallest = 1e-12;
}  // namespace

QuantileSketch::QuantileSketch(double relative_accuracy) {
    if (!(relative_accuracy > 0 && relative_accuracy < 1)) {
        throw std::invalid_argument("quantile sketch: relative accuracy must lie between 0 and 1");
    }
    // This ratio keeps a bucket's representative value within the accuracy at both ends. For 0.5
    // gamma is 3: bucket 2 covers (3, 9] and stands for 2 * 9 / 4 = 4.5, which is 50% above 3 and
    // 50% below 9.
    gamma_ = (1 + relative_accuracy) / (1 - relative_accuracy);
    log_gamma_ = std::log(gamma_);
}

// Bucket i holds the magnitudes in (gamma^(i-1), gamma^i].
int QuantileSketch::index_of(double magnitude) const {
    // Needs a magnitude above zero, which add() ensures. With gamma = 3, 5 gives ceil(1.46) = 2.
    return static_cast<int>(std::ceil(std::log(magnitude) / log_gamma_));
}

// The point of bucket i whose relative distance to both ends is the same.
double QuantileSketch::value_of(int index) const { return 2 * std::pow(gamma_, index) / (gamma_ + 1); }

void QuantileSketch::add(double value) {
    if (std::isnan(value)) return;
    if (count_ == 0) {
        min_ = max_ = value;
    } else {
        min_ = std::min(min_, value);
        max_ = std::max(max_, value);
    }
    ++count_;
    double magnitude = std::fabs(value);
    // The logarithm of zero has no finite index, so tiny values get a counter of their own.
    if (magnitude < kSmallest) {
        ++zero_;
    } else {
        // Infinite values land in the last finite bucket; min and max still tell them.
        magnitude = std::min(magnitude, std::numeric_limits<double>::max());
        ++(value > 0 ? positive_ : negative_)[index_of(magnitude)];
    }
}

// Both sketches must have the same accuracy, or equal indices would mean different ranges.
void QuantileSketch::merge(const QuantileSketch& other) {
    if (other.count_ == 0) return;
    if (count_ == 0) {
        min_ = other.min_;
        max_ = other.max_;
    } else {
        min_ = std::min(min_, other.min_);
        max_ = std::max(max_, other.max_);
    }
    count_ += other.count_;
    zero_ += other.zero_;
    for (const auto& [i, n] : other.positive_) positive_[i] += n;
    for (const auto& [i, n] : other.negative_) negative_[i] += n;
}

void QuantileSketch::clear() {
    positive_.clear();
    negative_.clear();
    zero_ = count_ = 0;
    min_ = max_ = 0;
}

double QuantileSketch::quantile(double q) const {
    if (count_ == 0 || std::isnan(q)) return std::numeric_limits<double>::quiet_NaN();
    if (q <= 0) return min_;
    if (q >= 1) return max_;
    // The sample of rank q * (count - 1), counting from the smallest.
    double rank = q * static_cast<double>(count_ - 1);
    double estimate = max_;
    std::uint64_t seen = 0;
    bool found = false;
    // The largest magnitudes are the smallest negative values, so this map is walked backwards.
    for (auto it = negative_.rbegin(); it != negative_.rend() && !found; ++it) {
        seen += it->second;
        if (static_cast<double>(seen) > rank) {
            estimate = -value_of(it->first);
            found = true;
        }
    }
    if (!found) {
        seen += zero_;
        if (static_cast<double>(seen) > rank) {
            estimate = 0;
            found = true;
        }
    }
    for (auto it = positive_.begin(); it != positive_.end() && !found; ++it) {
        seen += it->second;
        if (static_cast<double>(seen) > rank) {
            estimate = value_of(it->first);
            found = true;
        }
    }
    // A bucket's value can lie outside the samples: at accuracy 0.01 a lone 100 is estimated as
    // about 100.49, and the clamp brings it back to 100.
    return std::clamp(estimate, min_, max_);
}

WindowedQuantiles::WindowedQuantiles(double relative_accuracy, Clock::duration max_age, std::size_t slices,
                                     Clock::time_point now)
    : head_start_(now), relative_accuracy_(relative_accuracy) {
    // The last test catches an age too short to split, whose slice length would round to zero and
    // be divided by in advance().
    if (slices == 0 || max_age <= Clock::duration::zero() || max_age / slices <= Clock::duration::zero()) {
        throw std::invalid_argument("summary window: need a positive age and at least one slice");
    }
    slices_.assign(slices, QuantileSketch(relative_accuracy));
    slice_length_ = max_age / slices;
}

// With 10 minutes in 5 slices, a call 5 minutes after head_start_ makes 2 steps: two slices are
// cleared and reused, and head_start_ moves by 4 minutes. A time before head_start_ changes
// nothing.
void WindowedQuantiles::advance(Clock::time_point now) {
    if (now < head_start_ + slice_length_) return;
    auto steps = (now - head_start_) / slice_length_;
    if (steps >= static_cast<decltype(steps)>(slices_.size())) {
        // Idle for a whole window: everything has expired.
        for (auto& s : slices_) s.clear();
        // Moves by whole slices, so the boundaries keep their rhythm.
        head_start_ += steps * slice_length_;
        return;
    }
    for (decltype(steps) i = 0; i < steps; ++i) {
        head_ = (head_ + 1) % slices_.size();
        slices_[head_].clear();
        head_start_ += slice_length_;
    }
}

void WindowedQuantiles::add(double value, Clock::time_point now) {
    advance(now);
    slices_[head_].add(value);
}

std::vector<double> WindowedQuantiles::quantiles(std::span<const double> qs, Clock::time_point now) {
    advance(now);
    QuantileSketch all(relative_accuracy_);
    for (const auto& s : slices_) all.merge(s);
    std::vector<double> out;
    out.reserve(qs.size());
    for (double q : qs) out.push_back(all.quantile(q));
    return out;
}

}  // namespace folioark::metrics
