/*
 * Lists the embedded Markdown pages and serves a single one by name, both out of the same table. A
 * listing walks the table, turns each eligible file into an entry and sorts the entries; a page
 * request cleans up its path parameter, looks the file up and answers with the text and its title.
 * Both go through find_page and extract_title. Nothing is kept between requests, so each listing
 * is built and sorted anew.
 */
#include "api/docs/docs.hpp"

#include "api/embed/embedded_files.hpp"
#include "core/error/api_error.hpp"
#include "platform/http/extract.hpp"
#include "platform/json/write.hpp"
#include "platform/text/utf8.hpp"

#include <algorithm>

namespace folioark::api::docs {

namespace {

// The whole section must match, case included: "how-to/mail" ranks 4, as does the empty section of
// a top-level page, so both are listed after the four known kinds.
int kind_rank(std::string_view section) {
    if (section == "tutorials") return 0;
    if (section == "how-to") return 1;
    if (section == "reference") return 2;
    if (section == "explanation") return 3;
    return 4;
}

std::string_view trim_ascii_space(std::string_view s) {
    // These are all single ASCII bytes, while the bytes of a longer UTF-8 character are 0x80 or
    // above, so trimming cannot cut a character in half.
    auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!s.empty() && blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && blank(s.back())) s.remove_suffix(1);
    return s;
}

std::string_view trim_slashes(std::string_view s) {
    while (!s.empty() && s.front() == '/') s.remove_prefix(1);
    while (!s.empty() && s.back() == '/') s.remove_suffix(1);
    return s;
}

std::string after_last_slash(std::string_view s) {
    const auto slash = s.rfind('/');
    return std::string(slash == std::string_view::npos ? s : s.substr(slash + 1));
}

}  // namespace

std::optional<std::string_view> find_page(std::string_view relative_path) {
    std::string path(relative_path);
    std::replace(path.begin(), path.end(), '\\', '/');
    if (const auto* file = embed::find_file(embed::docs_table(), path)) return file->content;
    return std::nullopt;
}

std::string extract_title(std::string_view markdown, std::string_view fallback) {
    std::size_t start = 0;
    // Equality is let in for the empty line after a final newline: for "a\n" the second round
    // starts at 2, the size, where substr still gives an empty view and the search ends the loop.
    // A start beyond the size would make substr throw.
    while (start <= markdown.size()) {
        const auto newline = markdown.find('\n', start);
        std::string_view line = markdown.substr(start, newline == std::string_view::npos ? std::string_view::npos
                                                                                         : newline - start);
        if (line.ends_with('\r')) line.remove_suffix(1);
        // A deeper heading such as "## Setup" does not match, as its second character is not a
        // space.
        if (line.starts_with("# ")) return std::string(trim_ascii_space(line.substr(2)));
        if (newline == std::string_view::npos) break;
        start = newline + 1;
    }
    return std::string(fallback);
}

std::optional<DocEntry> entry_for(std::string_view file_path) {
    const auto markdown = find_page(file_path);
    if (!markdown) return std::nullopt;
    std::string_view path = file_path;
    while (path.ends_with(".md")) path.remove_suffix(3);
    DocEntry entry;
    entry.path = std::string(path);
    // For "how-to/send/mail.md" the path is "how-to/send/mail", the section "how-to/send" and the
    // fallback title "mail"; a top-level "index.md" has an empty section.
    const auto slash = path.rfind('/');
    entry.section = slash == std::string_view::npos ? std::string() : std::string(path.substr(0, slash));
    const std::string file_name = after_last_slash(path);
    // The converted text is a temporary that lives until this statement ends, which is enough
    // because the title comes back as its own string.
    entry.title = extract_title(text::utf8_lossy(*markdown), file_name);
    return entry;
}

std::vector<DocEntry> collect_entries() {
    std::vector<DocEntry> out;
    for (const auto& file : embed::docs_table()) {
        if (!file.path.ends_with(".md") || file.path.ends_with("README.md")) continue;
        if (auto entry = entry_for(file.path)) out.push_back(std::move(*entry));
    }
    return out;
}

bool compare_entries(const DocEntry& a, const DocEntry& b) {
    const int ra = kind_rank(a.section);
    const int rb = kind_rank(b.section);
    // Past this line the section differs only among rank 4, as each lower rank stands for a single
    // section.
    if (ra != rb) return ra < rb;
    if (a.section != b.section) return a.section < b.section;
    return a.path < b.path;
}

runtime::Task<http::Response> list_docs(http::Request&, const Caller&) {
    auto entries = collect_entries();
    std::stable_sort(entries.begin(), entries.end(), compare_entries);
    co_return http::Response::json(200, json::write_json(entries));
}

runtime::Task<http::Response> get_doc(http::Request& req, const Caller&) {
    const auto params = http::path_param_map(req);
    const auto it = params.find("path");
    const std::string requested = it == params.end() ? std::string() : it->second;
    const std::string trimmed(trim_slashes(requested));
    // The pages link each other by file name ("../how-to/x.md"), so that the links work in the
    // repository; resolved against a page's address they name the page with its ".md", which
    // is the same page. Only one ending is taken off: "x.md.md" names no page.
    std::string_view name = trimmed;
    if (name.ends_with(".md")) name.remove_suffix(3);
    // The ending is put back on every lookup, so "how-to/x" and "how-to/x.md" both ask for
    // "how-to/x.md", and a table file with another ending cannot be fetched here.
    const auto markdown = find_page(std::string(name) + ".md");
    if (!markdown) throw core::ApiError::not_found("No such doc page: " + trimmed);
    std::string text = text::utf8_lossy(*markdown);
    std::string fallback = after_last_slash(name);
    // Braced initialisers run from left to right, so the title is read from the text before the
    // text is moved away; keep the title ahead of the Markdown in DocPage.
    DocPage page{std::string(name), extract_title(text, fallback), std::move(text)};
    co_return http::Response::json(200, json::write_json(page));
}

}  // namespace folioark::api::docs
