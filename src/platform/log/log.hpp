#pragma once
// Structured logging: every event has a level, a target (a module path such as
// "folioark_api::kobo::sync"), a message and named fields. A filter of per-target
// levels decides what is written; the longest matching target prefix wins.

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

namespace folioark::log {

enum class Level : std::uint8_t { Trace, Debug, Info, Warn, Error, Off };

std::string_view level_name(Level level);
// Accepts "trace", "debug", "info", "warn"/"warning", "error", "off" in any case.
bool parse_level(std::string_view text, Level& out);

// The most bytes of a message or of a field's value an event keeps. Many carry what a request
// sent (a name, a path, an error quoting a value): a longer text is cut there, "…" after it, so
// no request makes a line, or what a sink keeps of it, larger.
inline constexpr std::size_t max_logged_text_bytes = 4096;
std::string logged_text(std::string_view text);

// A named field of an event. Values are rendered to text when the event is built.
struct Field {
    std::string_view key;
    std::string value;

    Field(std::string_view k, std::string_view v) : key(k), value(logged_text(v)) {}
    Field(std::string_view k, const char* v) : key(k), value(logged_text(v ? v : "")) {}
    Field(std::string_view k, const std::string& v) : key(k), value(logged_text(v)) {}
    Field(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
    Field(std::string_view k, double v);
    template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
    Field(std::string_view k, T v) : key(k), value(std::to_string(v)) {}
};

using Fields = std::initializer_list<Field>;

// Directives: a root level plus per-target levels.
class Filter {
public:
    explicit Filter(Level root = Level::Info) : root_(root) {}

    Filter& root(Level level) { root_ = level; return *this; }
    Filter& target(std::string prefix, Level level);
    Level root_level() const { return root_; }

    // Parses "info,folioark_api=debug,hyper=warn": a bare level sets the root, target=level
    // adds a directive. Returns false, leaving *this untouched, when any directive is malformed.
    bool parse(std::string_view directives);
    // The same, but a malformed directive is skipped and the others still apply.
    void parse_lenient(std::string_view directives);

    Level level_for(std::string_view target) const;
    bool enabled(Level level, std::string_view target) const { return level != Level::Off && level >= level_for(target); }

private:
    Level root_;
    std::vector<std::pair<std::string, Level>> directives_;
};

// Log lines go to standard error, so that what a command prints on standard output (a JSON
// listing, an export) can be piped on untouched.
struct OutputOptions {
    // ANSI colour codes around the level.
    bool color = false;
};

// Installs the process-wide filter and output. Safe to call again; events in flight keep going.
void init(Filter filter, OutputOptions options = {});
Filter current_filter();

bool enabled(Level level, std::string_view target);
void emit(Level level, std::string_view target, std::string_view message, Fields fields = {});

inline void trace(std::string_view target, std::string_view message, Fields fields = {}) { emit(Level::Trace, target, message, fields); }
inline void debug(std::string_view target, std::string_view message, Fields fields = {}) { emit(Level::Debug, target, message, fields); }
inline void info(std::string_view target, std::string_view message, Fields fields = {}) { emit(Level::Info, target, message, fields); }
inline void warn(std::string_view target, std::string_view message, Fields fields = {}) { emit(Level::Warn, target, message, fields); }
inline void error(std::string_view target, std::string_view message, Fields fields = {}) { emit(Level::Error, target, message, fields); }

// Receives every event that passes the filter, after it is written. Used by tests and by the
// log forwarding to administrators; the sink must be cheap and must not log itself.
struct Event {
    Level level;
    std::string_view target;
    std::string_view message;
    Fields fields;
    // The trace id of the request the event was written for (see TraceScope), when the
    // fields do not carry one themselves; null outside a request.
    const std::string* trace_id = nullptr;
};

// The trace id of the request whose work runs on this thread: while one is set, every event
// carries it as the field trace_id. A request's work moves between threads, so whatever
// resumes that work (its executor, the blocking pool) sets it anew around each piece.
using TraceId = std::shared_ptr<const std::string>;
class TraceScope {
public:
    explicit TraceScope(TraceId id);
    ~TraceScope();
    TraceScope(const TraceScope&) = delete;
    TraceScope& operator=(const TraceScope&) = delete;

private:
    TraceId previous_;
};
// The trace id set on this thread, or null.
const TraceId& current_trace_id();
using Sink = void (*)(const Event&, void* context);
// Returns an id for remove_sink.
int add_sink(Sink sink, void* context);
void remove_sink(int id);

// ---- start-up set-up ----------------------------------------------------------------------

// Targets of the HTTP layer that the default filter gives fixed levels: the request trace
// (the router's per-request events) and the HTTP server itself.
inline constexpr std::string_view request_trace_target = "folioark_http::trace";
inline constexpr std::string_view http_protocol_target = "folioark_platform::http";
// A complete filter in the syntax of Filter::parse; when it parses it replaces the built one.
inline constexpr std::string_view filter_variable = "SPDLOG_LEVEL";

// Reads one environment variable as raw bytes; nullopt when unset.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;
std::optional<std::string> process_env(std::string_view name);

struct LoggingSetup {
    Filter filter;
    OutputOptions output;
    // The filter as text, for diagnostics: the built one, the variable's, or "debug".
    std::string filter_text;
    // ROOT_LOG_LEVEL or LOG_LEVEL set to a text that is no level word, with that text: the
    // built filter was used and their entries did not take; init_logging warns of each.
    std::vector<std::pair<std::string, std::string>> unknown_levels;
};

// The default filter: ROOT_LOG_LEVEL for the root, LOG_LEVEL for the program's own targets
// (folioark_core, folioark_api, folioark_media, folioark_metadata, folioark_stomp and the
// executable's folioark), both "info" by default; the request trace at info and the HTTP
// protocol at warn. `verbose` replaces all of it with debug. Colour only when standard error
// is a terminal (`stderr_is_terminal`) and NO_COLOR is not set to a non-empty value.
// Variables that are not valid UTF-8 count as unset.
LoggingSetup logging_setup(bool verbose, const EnvLookup& env, bool stderr_is_terminal = true);
// Installs logging_setup(verbose, process_env, isatty(2)) as the process-wide logger, then
// warns of each level variable that names no level.
void init_logging(bool verbose);

}  // namespace folioark::log
