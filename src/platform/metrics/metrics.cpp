/*
 * Stores label sets and their values for counters and summaries, and writes them out as Prometheus
 * text. Registry keeps one Entry per metric name, made of a Family and the Counter or Summary
 * handle that refers to it. A record goes from the handle to Family::series_for, which finds or
 * makes the Series to update. Finding a series takes the family's shared lock, adding one takes it
 * exclusively. Counter values are atomic, while a summary's fields sit under the mutex of their
 * series. Rendering locks the registry, then a family, then a series, in that order.
 */
#include "platform/metrics/metrics.hpp"

#include "platform/metrics/quantiles.hpp"
#include "platform/text/utf8.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <shared_mutex>
#include <stdexcept>

namespace folioark::metrics {
namespace {

// Label values come from requests (paths) and may hold any bytes, but the exposition text
// must be UTF-8 or the whole scrape is rejected: bytes that do not form UTF-8 become U+FFFD.
std::string to_utf8(std::string_view s) {
    std::string out;
    // A first guess only: each byte that is replaced grows to three.
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        // Find the longest valid sequence starting here (1 to 4 bytes).
        std::size_t taken = 0;
        // Lengths are tried from 1 upwards and the first that validates wins. That is one whole
        // character, since a multi-byte character cut short is not valid UTF-8.
        for (std::size_t len = 1; len <= 4 && i + len <= s.size(); ++len) {
            if (text::is_valid_utf8(s.substr(i, len))) {
                taken = len;
                break;
            }
        }
        // Only one byte is given up before trying again, so the text after a bad byte survives:
        // "a\xFFb" becomes a, U+FFFD, b.
        if (taken == 0) {
            out += "\xEF\xBF\xBD";
            ++i;
        } else {
            out.append(s.substr(i, taken));
            i += taken;
        }
    }
    return out;
}

}  // namespace

namespace detail {

enum class Kind { Counter, Summary };

// Orders label-value lists, stored (strings) or looked up (string_views), without copying.
struct LabelLess {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
        // string_view compares chars as unsigned bytes, which gives the byte order that render()
        // promises. Lookups and inserts must share this order, or find() would miss stored series.
        return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(),
                                            [](const auto& x, const auto& y) { return std::string_view(x) < std::string_view(y); });
    }
};

// Held by pointer and not erased from the family's map, so a Series* stays usable after the
// family's lock is released. The record methods rely on this.
struct Series {
    std::atomic<double> value{0};  // counters
    std::mutex mutex;              // summaries: the fields below
    // Null for counters; make_series() sets it before a summary's series enters the map.
    std::unique_ptr<WindowedQuantiles> window;
    double sum = 0;
    std::uint64_t count = 0;
};

// The fields down to `clock` are filled in before the metric is published in the registry and only
// read afterwards, so they need no lock. `mutex` guards `series` and `limited_series`, not the
// values inside a Series.
struct Family {
    Kind kind;
    std::string name;
    std::string help;
    std::vector<std::string> label_names;
    SeriesLimit limit;
    SummaryOptions options;
    // Points at the registry's own clock_. It is called with locks held, so it must not call back
    // into the registry.
    const std::function<Registry::Clock::time_point()>* clock;

    mutable std::shared_mutex mutex;
    std::map<std::vector<std::string>, std::unique_ptr<Series>, LabelLess> series;
    std::size_t limited_series = 0;  // all but the fold series

    Series* find(const auto& key) const {
        std::shared_lock lock(mutex);
        auto it = series.find(key);
        return it == series.end() ? nullptr : it->second.get();
    }

    // Takes no lock itself; series_for() calls it while holding the family's lock exclusively. A
    // summary's window starts at the current time.
    std::unique_ptr<Series> make_series() const {
        auto s = std::make_unique<Series>();
        if (kind == Kind::Summary) {
            s->window = std::make_unique<WindowedQuantiles>(options.relative_accuracy, options.max_age,
                                                            options.age_slices, (*clock)());
        }
        return s;
    }

    // The series for `values`, created when the limit allows; nullptr when refused.
    Series* series_for(LabelValues values);
};

// Looks the key up under the shared lock first, so records to known series do not block one
// another, and takes the exclusive lock only on a miss.
Series* Family::series_for(LabelValues values) {
    if (values.size() != label_names.size()) {
        throw std::invalid_argument("metric " + name + ": expected " + std::to_string(label_names.size()) +
                                    " label values, got " + std::to_string(values.size()));
    }
    std::vector<std::string> key;
    // Valid values are looked up as views, without building strings; a miss is what makes the copy
    // needed.
    bool clean = std::all_of(values.begin(), values.end(), [](std::string_view v) { return text::is_valid_utf8(v); });
    if (clean) {
        if (Series* s = find(values)) return s;
        key.assign(values.begin(), values.end());
    } else {
        for (std::string_view v : values) key.push_back(to_utf8(v));
        // The repaired text is the identity of the series, so values that differ only in bad bytes
        // can share one: "\xFF" and "\xFE" both become U+FFFD.
        if (Series* s = find(key)) return s;
    }
    std::unique_lock lock(mutex);
    // Another thread may have added the same key between the two locks. Without this second look
    // it would be counted twice against the limit.
    if (auto it = series.find(key); it != series.end()) return it->second.get();
    // With max_series = 2 and Fold, label sets a and b get their own series, then c and d both
    // land in the fold series. Records for a and b still reach their own, as they were found
    // above. The fold series is made on first need and not counted, so the map can hold three.
    if (limited_series >= limit.max_series) {
        if (limit.overflow == Overflow::Refuse) return nullptr;
        std::vector<std::string> fold(label_names.size(), limit.fold_value);
        auto it = series.find(fold);
        if (it == series.end()) it = series.emplace(std::move(fold), make_series()).first;
        return it->second.get();
    }
    ++limited_series;
    return series.emplace(std::move(key), make_series()).first->second.get();
}

}  // namespace detail

namespace {

// Letters, digits, '_' and ':', with no digit in front: "http:requests_2" passes, "2xx" does not.
bool valid_metric_name(std::string_view name) {
    if (name.empty()) return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == ':' || (i > 0 && c >= '0' && c <= '9');
        if (!ok) return false;
    }
    return true;
}

// Unlike metric names, labels may not hold ':'. Prometheus keeps names that start with "__" for
// its own use.
bool valid_label_name(std::string_view name) {
    if (name.empty() || name.substr(0, 2) == "__") return false;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char c = name[i];
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9');
        if (!ok) return false;
    }
    return true;
}

// Infinities and NaN need the spelling of the exposition format. Other values print in fmt's
// shortest form that reads back as the same double.
std::string format_value(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    return fmt::format("{}", v);
}

// A bare quote or newline would end the value or its line early. The backslash is escaped as well,
// so that a backslash followed by n stays distinct from a real line break.
void append_escaped_label_value(std::string& out, std::string_view value) {
    for (char c : value) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '"': out += "\\\""; break;
            case '\n': out += "\\n"; break;
            default: out += c;
        }
    }
}

// Help text stands unquoted on its line, so quotes pass through unchanged.
void append_escaped_help(std::string& out, std::string_view help) {
    for (char c : help) {
        switch (c) {
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            default: out += c;
        }
    }
}

// {a="x",b="y"[,quantile="q"]}, nothing when there are no labels at all.
void append_labels(std::string& out, const std::vector<std::string>& names, const std::vector<std::string>& values,
                   std::string_view quantile = {}) {
    if (names.empty() && quantile.empty()) return;
    out += '{';
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i > 0) out += ',';
        out += names[i];
        out += "=\"";
        // series_for() admits only keys with one value per label name, and builds the fold key to
        // that length, so values[i] exists.
        append_escaped_label_value(out, values[i]);
        out += '"';
    }
    if (!quantile.empty()) {
        if (!names.empty()) out += ',';
        out += "quantile=\"";
        out += quantile;
        out += '"';
    }
    out += '}';
}

}  // namespace

// Just one of `counter` and `summary` is set, and that tells the metric's kind when its name is
// registered again. The handle refers to `family`, so an Entry stays at one heap address.
struct Registry::Entry {
    detail::Family family;
    std::unique_ptr<Counter> counter;
    std::unique_ptr<Summary> summary;
};

Registry::Registry(std::function<Clock::time_point()> clock)
    : clock_(clock ? std::move(clock) : std::function<Clock::time_point()>([] { return Clock::now(); })) {}

// Defined here because destroying the map needs Entry to be a complete type.
Registry::~Registry() = default;

namespace {

void check_names(const std::string& name, const std::vector<std::string>& label_names, bool summary) {
    if (!valid_metric_name(name)) throw std::invalid_argument("invalid metric name: " + name);
    for (std::size_t i = 0; i < label_names.size(); ++i) {
        const auto& l = label_names[i];
        if (!valid_label_name(l)) throw std::invalid_argument("metric " + name + ": invalid label name: " + l);
        // append_labels() adds a quantile label of its own to the summary's lines, which would
        // then carry the name twice.
        if (summary && l == "quantile") throw std::invalid_argument("metric " + name + ": a summary cannot have a label named quantile");
        // Searches only the names before i: for {"a", "b", "a"} the match is found at i = 2.
        if (std::find(label_names.begin(), label_names.begin() + static_cast<std::ptrdiff_t>(i), l) !=
            label_names.begin() + static_cast<std::ptrdiff_t>(i)) {
            throw std::invalid_argument("metric " + name + ": label named twice: " + l);
        }
    }
}

}  // namespace

Counter& Registry::counter(const std::string& name, const std::string& help, std::vector<std::string> label_names,
                           SeriesLimit limit) {
    check_names(name, label_names, false);
    std::lock_guard guard(mutex_);
    if (auto it = entries_.find(name); it != entries_.end()) {
        // A null counter means the name belongs to a summary. The order of labels matters, so {a,
        // b} and {b, a} conflict. Help and limit are not compared; those of the first registration
        // stay in force.
        if (!it->second->counter || it->second->family.label_names != label_names) {
            throw std::invalid_argument("metric " + name + " is already registered differently");
        }
        return *it->second->counter;
    }
    auto entry = std::make_unique<Entry>();
    auto& f = entry->family;
    f.kind = detail::Kind::Counter;
    f.name = name;
    f.help = help;
    f.label_names = std::move(label_names);
    f.limit = std::move(limit);
    f.clock = &clock_;
    // The constructor is private and open to Registry as a friend, which std::make_unique is not.
    entry->counter.reset(new Counter(f));
    // Entries are not removed, so callers may keep the reference as long as the registry lives.
    return *entries_.emplace(name, std::move(entry)).first->second->counter;
}

Summary& Registry::summary(const std::string& name, const std::string& help, std::vector<std::string> label_names,
                           SummaryOptions options, SeriesLimit limit) {
    check_names(name, label_names, true);
    for (double q : options.quantiles) {
        // Written as a negation so that NaN is refused too.
        if (!(q >= 0 && q <= 1)) throw std::invalid_argument("metric " + name + ": quantiles lie between 0 and 1");
    }
    // Fails early, not at the first sample.
    WindowedQuantiles(options.relative_accuracy, options.max_age, options.age_slices, Clock::time_point{});
    std::lock_guard guard(mutex_);
    if (auto it = entries_.find(name); it != entries_.end()) {
        if (!it->second->summary || it->second->family.label_names != label_names) {
            throw std::invalid_argument("metric " + name + " is already registered differently");
        }
        // A repeated registration has its options checked above, but the first ones stay in use.
        return *it->second->summary;
    }
    auto entry = std::make_unique<Entry>();
    auto& f = entry->family;
    f.kind = detail::Kind::Summary;
    f.name = name;
    f.help = help;
    f.label_names = std::move(label_names);
    f.limit = std::move(limit);
    f.options = std::move(options);
    f.clock = &clock_;
    entry->summary.reset(new Summary(f));
    return *entries_.emplace(name, std::move(entry)).first->second->summary;
}

bool Counter::increment(LabelValues labels, double amount) {
    // The negated test also catches NaN, which would otherwise stick in the total for good.
    if (!(amount >= 0) || std::isinf(amount)) {
        throw std::invalid_argument("counter " + family_.name + ": increments must be finite and not negative");
    }
    detail::Series* s = family_.series_for(labels);
    if (!s) return false;
    // The atomic add loses no concurrent increments. Relaxed order is enough, as no other data is
    // published through the value.
    s->value.fetch_add(amount, std::memory_order_relaxed);
    return true;
}

// Creates nothing and does not throw on a wrong number of labels. A label set that was folded has
// no series of its own and reads 0 here.
double Counter::value(LabelValues labels) const {
    if (labels.size() != family_.label_names.size()) return 0;
    std::vector<std::string> key;
    // Repairs values as series_for() does, so the key matches the stored one; valid text comes
    // through unchanged.
    for (std::string_view v : labels) key.push_back(to_utf8(v));
    detail::Series* s = family_.find(key);
    return s ? s->value.load(std::memory_order_relaxed) : 0;
}

bool Summary::observe(LabelValues labels, double value) {
    if (std::isnan(value)) throw std::invalid_argument("summary " + family_.name + ": NaN sample");
    detail::Series* s = family_.series_for(labels);
    if (!s) return false;
    // Read before the lock, so another thread may move the window on first. A slightly older time
    // then simply counts in the newest slice.
    auto now = (*family_.clock)();
    std::lock_guard guard(s->mutex);
    s->window->add(value, now);
    s->sum += value;
    ++s->count;
    return true;
}

std::string Registry::render() const {
    std::string out;
    // Holds off registrations for the whole rendering, while records to existing series can go on.
    std::lock_guard guard(mutex_);
    for (const auto& [name, entry] : entries_) {
        const auto& f = entry->family;
        out += "# HELP ";
        out += f.name;
        out += ' ';
        append_escaped_help(out, f.help);
        out += "\n# TYPE ";
        out += f.name;
        out += f.kind == detail::Kind::Counter ? " counter\n" : " summary\n";
        std::shared_lock lock(f.mutex);
        for (const auto& [values, series] : f.series) {
            if (f.kind == detail::Kind::Counter) {
                out += f.name;
                append_labels(out, f.label_names, values);
                out += ' ';
                out += format_value(series->value.load(std::memory_order_relaxed));
                out += '\n';
                continue;
            }
            std::vector<double> qs;
            double sum;
            std::uint64_t count;
            {
                // Quantiles, sum and count are taken under one lock so that they agree. Formatting
                // waits until after it, to keep observe() from being held up.
                std::lock_guard series_guard(series->mutex);
                // Reading also expires old samples. An idle summary therefore comes to show NaN
                // quantiles while its sum and count stay.
                qs = series->window->quantiles(f.options.quantiles, clock_());
                sum = series->sum;
                count = series->count;
            }
            // Made by a first observe() that has not stored its sample yet.
            if (count == 0) continue;
            for (std::size_t i = 0; i < qs.size(); ++i) {
                out += f.name;
                append_labels(out, f.label_names, values, format_value(f.options.quantiles[i]));
                out += ' ';
                out += format_value(qs[i]);
                out += '\n';
            }
            out += f.name;
            out += "_sum";
            append_labels(out, f.label_names, values);
            out += ' ';
            out += format_value(sum);
            out += '\n';
            out += f.name;
            out += "_count";
            append_labels(out, f.label_names, values);
            out += ' ';
            out += std::to_string(count);
            out += '\n';
        }
    }
    return out;
}

}  // namespace folioark::metrics
