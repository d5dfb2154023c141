#pragma once
// Counters and summaries with labels, and their rendering in the Prometheus text exposition
// format (version 0.0.4). Recording is safe from any thread; rendering sees each series in
// one consistent state. Every distinct set of label values is a series kept for the life of
// the registry, so each metric has a bound on its series: past it, records of new label
// sets are refused or folded into one catch-all series, as the metric's owner chooses.

#include <chrono>
#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace folioark::metrics {

enum class Overflow {
    Refuse,  // the record is dropped and reported as not recorded
    Fold,    // the record goes to the series whose every label value is `fold_value`
};

struct SeriesLimit {
    std::size_t max_series = 10000;
    Overflow overflow = Overflow::Refuse;
    std::string fold_value = "__other__";
};

struct SummaryOptions {
    std::vector<double> quantiles{0, 0.5, 0.9, 0.95, 0.99, 0.999, 1};
    // Quantiles describe the samples of roughly the last `max_age`; sum and count never
    // reset, as counters do not.
    std::chrono::steady_clock::duration max_age = std::chrono::minutes(10);
    std::size_t age_slices = 5;
    double relative_accuracy = 0.01;
};

// One value per label name of the metric, in the order of the names.
using LabelValues = std::initializer_list<std::string_view>;

namespace detail {
struct Family;
}

class Counter {
public:
    // Adds `amount` (finite, >= 0) to the series of `labels`. False when the series would be
    // new and the limit refuses it. Throws std::invalid_argument on a wrong number of label
    // values or a bad amount.
    bool increment(LabelValues labels, double amount = 1);
    // The series' value, 0 when it does not exist.
    double value(LabelValues labels) const;

private:
    friend class Registry;
    explicit Counter(detail::Family& family) : family_(family) {}
    detail::Family& family_;
};

class Summary {
public:
    // Records one sample (NaN is refused with std::invalid_argument); false as for Counter.
    bool observe(LabelValues labels, double value);

private:
    friend class Registry;
    explicit Summary(detail::Family& family) : family_(family) {}
    detail::Family& family_;
};

class Registry {
public:
    using Clock = std::chrono::steady_clock;

    // `clock` ages the summaries' samples; tests pass their own.
    explicit Registry(std::function<Clock::time_point()> clock = {});
    ~Registry();
    Registry(const Registry&) = delete;
    Registry& operator=(const Registry&) = delete;

    // Registers a metric, or returns the one of that name when kind and label names agree.
    // Throws std::invalid_argument on an invalid or conflicting name or label name.
    Counter& counter(const std::string& name, const std::string& help, std::vector<std::string> label_names,
                     SeriesLimit limit = {});
    Summary& summary(const std::string& name, const std::string& help, std::vector<std::string> label_names,
                     SummaryOptions options = {}, SeriesLimit limit = {});

    // Metrics by name, series by label values, both in byte order.
    std::string render() const;

private:
    struct Entry;
    std::function<Clock::time_point()> clock_;
    mutable std::mutex mutex_;
    std::map<std::string, std::unique_ptr<Entry>, std::less<>> entries_;
};

}  // namespace folioark::metrics
