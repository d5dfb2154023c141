/*
 * Declares the records the JSON tests read and the helpers that turn a read of a request body into
 * a comparable result. A record names its keys, their presence and their member pointers in
 * json_record, and the order given there is also the order of the array form. A body test passes a
 * content type and a text to body_outcome, directly or through a Reader pointer, and compares the
 * Outcome it gets with one built by ok, syntax or data. Tests of read_json and read_value use the
 * records without these helpers.
 */
#pragma once
// Small records made up for the JSON layer's own tests: each exercises one reading or writing
// rule (presence, array form, aliases, enumerations, nesting, number widths). The API's real
// records are tested with their routes and in tests/api/records.

#include "platform/json/body.hpp"
#include "platform/json/lenient.hpp"
#include "platform/json/read.hpp"
#include "platform/json/write.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace folioark::json::testing {

enum class FormatProbe { pdf, epub, cbx, fb2, mobi, azw3, azw, audiobook };
// Texts are matched to enumerators by position: audiobook is the eighth enumerator and "AUDIOBOOK"
// the eighth text. The refusal of an unknown variant lists them in this same order, so reordering
// changes expected messages too.
constexpr auto json_enum_texts(FormatProbe) {
    return std::to_array<std::string_view>({"PDF", "EPUB", "CBX", "FB2", "MOBI", "AZW3", "AZW", "AUDIOBOOK"});
}

enum class ProviderProbe { smtp, fastmail_api };
constexpr auto json_enum_texts(ProviderProbe) { return std::to_array<std::string_view>({"SMTP", "FASTMAIL_API"}); }

// Combines the three presences with member readers: the two number members name their own reader,
// number_or_text and lenient_i32, while the others are read by their type. The categories may also
// arrive under the key genres.
struct IdsAndLenientNumbersProbe {
    std::vector<std::int64_t> book_ids;
    std::optional<std::string> series_name;
    std::optional<double> series_number;
    std::optional<std::int32_t> series_total;
    std::optional<std::vector<std::string>> categories;

    static constexpr auto json_record() {
        using S = IdsAndLenientNumbersProbe;
        return record("IdsAndLenientNumbersProbe", required("bookIds", &S::book_ids),
                      optional("seriesName", &S::series_name),
                      defaulted("seriesNumber", &S::series_number, number_or_text),
                      defaulted("seriesTotal", &S::series_total, lenient_i32),
                      defaulted("categories", &S::categories).alias("genres"));
    }
};

// With two required keys, a test can leave out either one and see which of them is reported.
struct TwoRequiredProbe {
    std::int64_t user_id = 0;
    std::string new_password;

    static constexpr auto json_record() {
        using S = TwoRequiredProbe;
        return record("TwoRequiredProbe", required("userId", &S::user_id),
                      required("newPassword", &S::new_password));
    }
};

struct OneRequiredProbe {
    std::string url;

    static constexpr auto json_record() { return record("OneRequiredProbe", required("url", &OneRequiredProbe::url)); }
};

struct OneOptionalProbe {
    std::optional<std::string> refresh_token;

    static constexpr auto json_record() {
        return record("OneOptionalProbe", optional("refreshToken", &OneOptionalProbe::refresh_token));
    }
};

// An empty object is enough for this record, since neither key has to be sent; both members then
// stay without a value.
struct AllDefaultedProbe {
    std::optional<std::string> locale;
    std::optional<std::string> app_theme;

    static constexpr auto json_record() {
        using S = AllDefaultedProbe;
        return record("AllDefaultedProbe", defaulted("locale", &S::locale), defaulted("appTheme", &S::app_theme));
    }
};

// The third key has a default and the fourth none.
struct PositionProbe {
    std::int64_t a = 0;
    std::int64_t b = 0;
    // Differs from the zero of its neighbours, so a test can tell a c that kept its default from
    // one that was read as 0.
    std::int64_t c = 7;
    std::int64_t d = 0;

    static constexpr auto json_record() {
        using S = PositionProbe;
        return record("PositionProbe", required("a", &S::a), required("b", &S::b), defaulted("c", &S::c),
                      required("d", &S::d));
    }
};

// Presence matters differently in the two forms. The object {"name":"a"} is enough, but the array
// ["a"] is refused with invalid length 1: the optional icon must have its place filled, if need be
// with null. The key isPublic and its alias publicShelf name one member, so sending both is a
// duplicate field, reported under the declared name.
struct MixedPresenceProbe {
    std::string name;
    std::optional<std::string> icon;
    std::optional<std::string> icon_type;
    bool is_public = false;

    static constexpr auto json_record() {
        using S = MixedPresenceProbe;
        return record("MixedPresenceProbe", required("name", &S::name), optional("icon", &S::icon),
                      optional("iconType", &S::icon_type), defaulted("isPublic", &S::is_public).alias("publicShelf"));
    }
};

// Pairs a required enumeration with an optional one, so a body that holds nothing but bookType can
// be read.
struct EnumsProbe {
    FormatProbe book_type = FormatProbe::pdf;
    std::optional<ProviderProbe> provider;

    static constexpr auto json_record() {
        using S = EnumsProbe;
        return record("EnumsProbe", required("bookType", &S::book_type), optional("provider", &S::provider));
    }
};

struct PathProbe {
    std::string path;

    static constexpr auto json_record() { return record("PathProbe", required("path", &PathProbe::path)); }
};

// The elements of paths are records in their own right and may be written as objects or in array
// form: {"path":"/a"} and ["/b"] can stand in the same list.
struct NestedRecordsProbe {
    std::string name;
    std::vector<PathProbe> paths;
    std::map<std::string, std::string> labels;

    static constexpr auto json_record() {
        using S = NestedRecordsProbe;
        return record("NestedRecordsProbe", required("name", &S::name), required("paths", &S::paths),
                      defaulted("labels", &S::labels));
    }
};

struct AnyValueProbe {
    std::string key;
    // A default-constructed nlohmann::json is null, so looking at this member does not tell a null
    // that was sent from a member never written.
    nlohmann::json value;

    static constexpr auto json_record() {
        using S = AnyValueProbe;
        return record("AnyValueProbe", required("key", &S::key), required("value", &S::value));
    }
};

// Every key is defaulted, so a test can send a single number, such as {"u64":-1}, and see the
// refusal for that width alone.
struct NumbersProbe {
    std::int32_t i32 = 0;
    std::uint64_t u64 = 0;
    float f32 = 0;
    double f64 = 0;

    static constexpr auto json_record() {
        using S = NumbersProbe;
        return record("NumbersProbe", defaulted("i32", &S::i32), defaulted("u64", &S::u64), defaulted("f32", &S::f32),
                      defaulted("f64", &S::f64));
    }
};

// The status and text of a read through the request-body reader; 200 and "" on success.
struct Outcome {
    int status = 200;
    std::string text;
    // Compares status and text together, so a right message with a wrong status still fails an
    // expectation.
    bool operator==(const Outcome&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it when an expectation fails;
// without it the two outcomes would be hard to read in the report.
inline void PrintTo(const Outcome& o, std::ostream* os) { *os << o.status << " \"" << o.text << "\""; }

// Keeps just the refusal: the record that was read is dropped, so tests of values need another way
// to read. The template has one plain signature for any T, which lets a Reader pointer select the
// record at run time.
template <class T>
Outcome body_outcome(std::optional<std::string_view> content_type, std::string_view body) {
    auto result = read_json_body<T>(content_type, body);
    // get_if gives null when the variant holds the record, and the default Outcome of 200 with no
    // text is returned instead.
    if (auto* refused = std::get_if<Rejection>(&result)) return {refused->status, refused->text};
    return {};
}

// A body reader of one record type; the bulk and library probes are read by more than one test file.
using Reader = Outcome (*)(std::optional<std::string_view>, std::string_view);
// Declared inline because several test files include this header and would otherwise each have a
// separate copy.
inline const Reader bulk = &body_outcome<IdsAndLenientNumbersProbe>;
inline const Reader library = &body_outcome<NestedRecordsProbe>;

inline Outcome ok() { return {}; }
// Malformed JSON is answered with 400, and well-formed JSON that does not fit the record with 422
// from data. The detail is appended unchanged, so it has to carry any path and position the reader
// reports.
inline Outcome syntax(std::string detail) { return {400, "Failed to parse the request body as JSON: " + detail}; }
inline Outcome data(std::string detail) {
    return {422, "Failed to deserialize the JSON body into the target type: " + detail};
}

}  // namespace folioark::json::testing
