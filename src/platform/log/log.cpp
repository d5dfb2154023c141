/*
 * Filters log events, renders each as one text line on standard error and hands it to registered
 * sinks. Configuration runs from environment variables through logging_setup to a Filter, which
 * init installs in one process-wide State. emit reads that state under a shared lock, while init,
 * add_sink and remove_sink change it under an exclusive one. The trace id travels separately, in a
 * thread-local set by TraceScope and read by emit. Calling init first is not required, since emit
 * creates a plain logger when none exists.
 */
#include "platform/log/log.hpp"

#include "platform/text/truncate.hpp"
#include "platform/text/utf8.hpp"


#include <spdlog/sinks/stdout_color_sinks.h>
#include <unistd.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdlib>
#include <atomic>
#include <cctype>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>

namespace folioark::log {
namespace {

struct SinkEntry {
    int id;
    Sink sink;
    // Handed back to the sink as given; nothing here owns or frees it.
    void* context;
};

// The mutex guards all the other members. logger is null until init or the first event that passes
// the filter, and is not reset to null afterwards.
struct State {
    std::shared_mutex mutex;
    Filter filter{Level::Info};
    std::shared_ptr<spdlog::logger> logger;
    std::vector<SinkEntry> sinks;
    int next_sink_id = 1;
};

State& state() {
    // Built on first use, so code running in another static initialiser can already log.
    static State s;
    return s;
}

spdlog::level::level_enum to_spdlog(Level level) {
    switch (level) {
        case Level::Trace: return spdlog::level::trace;
        case Level::Debug: return spdlog::level::debug;
        case Level::Info: return spdlog::level::info;
        case Level::Warn: return spdlog::level::warn;
        case Level::Error: return spdlog::level::err;
        case Level::Off: return spdlog::level::off;
    }
    return spdlog::level::info;
}

std::shared_ptr<spdlog::logger> make_logger(const OutputOptions& options) {
    std::shared_ptr<spdlog::logger> logger;
    if (options.color) {
        // The terminal test was made when the options were chosen (logging_setup).
        logger = std::make_shared<spdlog::logger>(
            "folioark", std::make_shared<spdlog::sinks::stderr_color_sink_mt>(spdlog::color_mode::always));
    } else {
        logger = std::make_shared<spdlog::logger>("folioark", std::make_shared<spdlog::sinks::stderr_sink_mt>());
    }
    // The literal Z is true only because the time type is UTC. %5l pads to at least five
    // characters: info gets one space in front, while warning, with seven, is kept whole.
    logger->set_pattern(options.color ? "%Y-%m-%dT%H:%M:%S.%fZ %^%5l%$ %v" : "%Y-%m-%dT%H:%M:%S.%fZ %5l %v",
                        spdlog::pattern_time_type::utc);
    // spdlog's own threshold defaults to info and would drop debug and trace events that Filter
    // has already let through.
    logger->set_level(spdlog::level::trace);
    // Flushes after each line, so the last events before a crash are not left in a buffer.
    logger->flush_on(spdlog::level::trace);
    return logger;
}

// Field values are quoted when they would otherwise be ambiguous in key=value form.
void append_value(std::string& out, std::string_view value) {
    // The lambda takes unsigned char so that UTF-8 bytes from 0x80 up do not turn negative and
    // count as control characters. An empty value is quoted, giving key="" instead of a bare key=.
    bool plain = !value.empty() && std::none_of(value.begin(), value.end(), [](unsigned char c) {
        return c <= ' ' || c == '"' || c == '=' || c == 0x7f;
    });
    if (plain) {
        out += value;
        return;
    }
    out += '"';
    for (char c : value) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: out += c;
        }
    }
    out += '"';
}

}  // namespace

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warn: return "WARN";
        case Level::Error: return "ERROR";
        case Level::Off: return "OFF";
    }
    return "INFO";
}

// On failure out is left untouched, so callers may read it only after a true result.
bool parse_level(std::string_view text, Level& out) {
    std::string lower(text);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "trace") out = Level::Trace;
    else if (lower == "debug") out = Level::Debug;
    else if (lower == "info") out = Level::Info;
    else if (lower == "warn" || lower == "warning") out = Level::Warn;
    else if (lower == "error") out = Level::Error;
    else if (lower == "off") out = Level::Off;
    else return false;
    return true;
}

std::string logged_text(std::string_view text) { return text::cut_marked(text, max_logged_text_bytes); }

// fmt gives the shortest text that reads back as the same double: 0.1 stays 0.1, where
// std::to_string would give 0.100000.
Field::Field(std::string_view k, double v) : key(k), value(fmt::format("{}", v)) {}

Filter& Filter::target(std::string prefix, Level level) {
    // Replacing an existing entry keeps prefixes unique, so a later directive for the same target
    // overrides the earlier one.
    for (auto& d : directives_) {
        if (d.first == prefix) {
            d.second = level;
            return *this;
        }
    }
    directives_.emplace_back(std::move(prefix), level);
    return *this;
}

namespace {

// Applies one directive; false when it is malformed.
bool apply_directive(Filter& filter, std::string_view item) {
    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.front()))) item.remove_prefix(1);
    while (!item.empty() && std::isspace(static_cast<unsigned char>(item.back()))) item.remove_suffix(1);
    // An empty item counts as well formed, so a trailing or doubled comma does not make
    // Filter::parse fail.
    if (item.empty()) return true;
    const std::size_t eq = item.find('=');
    Level level;
    if (eq == std::string_view::npos) {
        // A word without = is never malformed: it is either a level for the root or a target name.
        if (parse_level(item, level)) {
            filter.root(level);
        } else {
            // A bare target name enables everything for it, as common filters do.
            filter.target(std::string(item), Level::Trace);
        }
        return true;
    }
    const std::string_view name = item.substr(0, eq);
    // Spaces are trimmed at the ends of the item but not around the =, so "a= debug" is refused.
    if (name.empty() || !parse_level(item.substr(eq + 1), level)) return false;
    filter.target(std::string(name), level);
    return true;
}

template <class F>
void for_each_directive(std::string_view text, F&& each) {
    std::size_t pos = 0;
    // With <= the piece after a trailing comma is visited too: "a," yields "a" and then an empty
    // item, and an empty text yields one empty item.
    while (pos <= text.size()) {
        std::size_t comma = text.find(',', pos);
        if (comma == std::string_view::npos) comma = text.size();
        if (!each(text.substr(pos, comma - pos))) return;
        pos = comma + 1;
    }
}

}  // namespace

void Filter::parse_lenient(std::string_view text) {
    for_each_directive(text, [&](std::string_view item) {
        apply_directive(*this, item);
        return true;
    });
}

bool Filter::parse(std::string_view text) {
    // Directives are applied to a copy that starts from the present filter, so they add to it, and
    // a failure halfway changes nothing.
    Filter parsed = *this;
    bool ok = true;
    for_each_directive(text, [&](std::string_view item) { return ok = apply_directive(parsed, item); });
    if (!ok) return false;
    *this = std::move(parsed);
    return true;
}

Level Filter::level_for(std::string_view target) const {
    std::size_t best = 0;
    bool found = false;
    Level level = root_;
    for (const auto& [prefix, lvl] : directives_) {
        // Compares plain text, not module boundaries. With folioark=debug and folioark_api=warn,
        // the target folioark_api::kobo matches both, and the 12-character prefix beats the
        // 8-character one, giving warn.
        if (target.substr(0, prefix.size()) == prefix && (!found || prefix.size() >= best)) {
            best = prefix.size();
            level = lvl;
            found = true;
        }
    }
    return level;
}

void init(Filter filter, OutputOptions options) {
    auto logger = make_logger(options);
    State& s = state();
    // The logger is built before locking to keep this section short. The exclusive lock waits for
    // running emit calls, so none is still using the logger being replaced. Registered sinks stay
    // in place.
    std::unique_lock lock(s.mutex);
    s.filter = std::move(filter);
    s.logger = std::move(logger);
}

Filter current_filter() {
    State& s = state();
    std::shared_lock lock(s.mutex);
    return s.filter;
}

bool enabled(Level level, std::string_view target) {
    State& s = state();
    std::shared_lock lock(s.mutex);
    return s.filter.enabled(level, target);
}

namespace {
thread_local TraceId current_trace;
}  // namespace

// Keeps the earlier id so that nested scopes unwind correctly. The id is thread-local, so a scope
// has to be destroyed on the thread that created it, in reverse order of creation.
TraceScope::TraceScope(TraceId id) : previous_(std::exchange(current_trace, std::move(id))) {}
TraceScope::~TraceScope() { current_trace = std::move(previous_); }
const TraceId& current_trace_id() { return current_trace; }

void emit(Level level, std::string_view target, std::string_view message, Fields fields) {
    State& s = state();
    std::shared_lock lock(s.mutex);
    // Tested before any text is built, so a suppressed event costs a lock and a prefix search
    // here.
    if (!s.filter.enabled(level, target)) return;
    if (!s.logger) {
        // A shared_mutex cannot be upgraded from shared to exclusive, so the shared lock is given
        // up first. Another thread may install a logger in that gap, hence the second test under
        // the exclusive lock.
        lock.unlock();
        {
            std::unique_lock init_lock(s.mutex);
            if (!s.logger) s.logger = make_logger({});
        }
        lock.lock();
    }
    // Declared outside the if because message becomes a view into it and is still read by the
    // sinks at the end.
    std::string cut_message;
    if (message.size() > max_logged_text_bytes) {
        cut_message = logged_text(message);
        message = cut_message;
    }
    std::string line;
    line.reserve(target.size() + message.size() + 16 * fields.size() + 4);
    line += target;
    line += ": ";
    line += message;
    bool has_trace_id = false;
    for (const Field& f : fields) {
        line += ' ';
        line += f.key;
        line += '=';
        append_value(line, f.value);
        has_trace_id = has_trace_id || f.key == "trace_id";
    }
    // A trace_id field given by the caller wins over the thread's id, so the line does not carry
    // both.
    const std::string* trace_id = has_trace_id || !current_trace ? nullptr : current_trace.get();
    if (trace_id) {
        line += " trace_id=";
        append_value(line, *trace_id);
    }
    // Passed as a finished message without arguments, so braces in logged text are not taken as
    // format placeholders.
    s.logger->log(to_spdlog(level), std::string_view(line));
    if (!s.sinks.empty()) {
        Event event{level, target, message, fields, trace_id};
        // Sinks run in order of registration with the shared lock held, possibly on several
        // threads at once. A sink that calls add_sink or remove_sink would deadlock. The event's
        // views point to data of this call, so a sink has to copy what it keeps.
        for (const auto& entry : s.sinks) entry.sink(event, entry.context);
    }
}

int add_sink(Sink sink, void* context) {
    State& s = state();
    std::unique_lock lock(s.mutex);
    // Ids start at 1 and are not reused after removal, so an old id cannot remove a newer sink.
    int id = s.next_sink_id++;
    s.sinks.push_back({id, sink, context});
    return id;
}

void remove_sink(int id) {
    State& s = state();
    // Waits for running emit calls to finish, so once this returns the sink is no longer called
    // and its context can be released. An unknown id changes nothing.
    std::unique_lock lock(s.mutex);
    s.sinks.erase(std::remove_if(s.sinks.begin(), s.sinks.end(), [id](const SinkEntry& e) { return e.id == id; }),
                  s.sinks.end());
}

namespace {

std::optional<std::string> utf8_env(const EnvLookup& env, std::string_view name) {
    auto value = env(name);
    if (value && !text::is_valid_utf8(*value)) return std::nullopt;
    return value;
}

}  // namespace

std::optional<std::string> process_env(std::string_view name) {
    // getenv needs a terminated string, which a string_view does not promise, hence the temporary
    // copy.
    const char* value = std::getenv(std::string(name).c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

LoggingSetup logging_setup(bool verbose, const EnvLookup& env, bool stderr_is_terminal) {
    LoggingSetup setup;
    const std::optional<std::string> no_color = utf8_env(env, "NO_COLOR");
    setup.output.color = stderr_is_terminal && !(no_color && !no_color->empty());

    // Returns before the level variables are looked at, so unknown_levels stays empty here and in
    // the filter_variable case below.
    if (verbose) {
        setup.filter_text = "debug";
        setup.filter = Filter(Level::Debug);
        return setup;
    }
    if (const auto given = utf8_env(env, filter_variable); given && !given->empty()) {
        // Starting from Info means that a text naming targets only, such as folioark_api=debug,
        // leaves the root at info. If parsing fails, control falls through to the built filter.
        Filter filter(Level::Info);
        if (filter.parse(*given)) {
            setup.filter = std::move(filter);
            setup.filter_text = *given;
            return setup;
        }
    }
    // The fallback covers an unset variable but not an empty one: an empty text is no level word
    // and ends up in unknown_levels.
    const std::string root = utf8_env(env, "ROOT_LOG_LEVEL").value_or("info");
    const std::string own = utf8_env(env, "LOG_LEVEL").value_or("info");
    for (const auto& [variable, value] : {std::pair<const char*, const std::string&>{"ROOT_LOG_LEVEL", root},
                                          std::pair<const char*, const std::string&>{"LOG_LEVEL", own}}) {
        Level level{};
        if (!parse_level(value, level)) setup.unknown_levels.emplace_back(variable, value);
    }
    std::string text = root;
    for (const char* target :
         {"folioark_core", "folioark_api", "folioark_media", "folioark_metadata", "folioark_stomp", "folioark"}) {
        text += fmt::format(",{}={}", target, own);
    }
    // These prefixes are longer than folioark and so win over it: LOG_LEVEL=debug still leaves the
    // request trace at info and the protocol at warn.
    text += fmt::format(",{}=info,{}=warn", request_trace_target, http_protocol_target);
    // Level texts are inserted as typed; a word that is not a level only loses its own entry.
    setup.filter = Filter(Level::Info);
    // With LOG_LEVEL=loud, all six target entries are malformed and skipped, so those targets
    // follow the root level.
    setup.filter.parse_lenient(text);
    setup.filter_text = std::move(text);
    return setup;
}

void init_logging(bool verbose) {
    LoggingSetup setup = logging_setup(verbose, process_env, ::isatty(STDERR_FILENO) == 1);
    // Installed before the warnings below, so that they go out through the configured filter and
    // output.
    init(std::move(setup.filter), setup.output);
    // A misspelt level otherwise only loses its entry, and the operator sees no more lines
    // than before without knowing why.
    for (const auto& [variable, value] : setup.unknown_levels) {
        warn("folioark", "Log level not understood; its setting is ignored",
             {{"variable", variable}, {"value", value}, {"levels", "trace, debug, info, warn, error"}});
    }
}

}  // namespace folioark::log
