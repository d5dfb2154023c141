/*
 * Parses HTML with gumbo and offers CSS selection, text extraction and serialisation over the
 * resulting tree. Selector text is compiled into lists of compounds, which are matched from the
 * rightmost one up through the ancestors. Before a parse, a scan of the tags removes those that
 * would nest too deeply, and some entry points also charge a work budget. A document owns its tree
 * through a set of recorded allocations, while an element is a pointer into that tree, so elements
 * must not outlive their document. Tree walks keep explicit stacks instead of recursing.
 */
#include "metadata/html/html.hpp"

#include <gumbo.h>

#include <algorithm>
#include <cstdlib>
#include <stdexcept>
#include <unordered_map>
#include <unordered_set>
#include <utility>

namespace folioark::metadata::html {

// ---- selectors ----------------------------------------------------------------------------

namespace {

// One bracketed test of a selector. For Op::exists the value stays empty, since the attribute
// merely has to be present.
struct AttributeTest {
    enum class Op { exists, equals, word, prefix, suffix, contains };
    std::string name;
    Op op = Op::exists;
    std::string value;
};

// One step of a selector, whose conditions must all hold for the same element. For example,
// div.a.b[href] gives the tag div, two classes and one attribute test.
struct Compound {
    std::string tag;  // empty or "*": any
    std::vector<std::string> ids;
    std::vector<std::string> classes;
    std::vector<AttributeTest> attributes;
    std::optional<int> nth_child;
    bool child_of_previous = false;  // joined to the compound before it by ">"
};

[[noreturn]] void invalid() { throw std::logic_error("invalid CSS selector"); }

// Bytes from 0x80 up count as name characters, so UTF-8 names pass through whole. The cast is
// needed because plain char may be signed, and such bytes would then compare as negative.
bool ident_char(char c) {
    const auto u = static_cast<unsigned char>(c);
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' || u >= 0x80;
}

// Changes ASCII letters alone, whatever the locale, so multi-byte UTF-8 sequences stay intact.
std::string lower(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

// Recursive descent with i_ as the single cursor: parse splits at commas, complex at combinators,
// and compound reads one step. Text that does not fit the grammar ends in invalid, which throws
// std::logic_error.
class SelectorParser {
public:
    explicit SelectorParser(std::string_view text) : s_(text) {}

    // Each entry of the list is one comma-separated alternative. Empty text and a trailing comma
    // both throw, because complex needs at least one compound. matches relies on this when it
    // computes alt.size() - 1.
    std::vector<std::vector<Compound>> parse() {
        std::vector<std::vector<Compound>> list;
        for (;;) {
            skip_space();
            list.push_back(complex());
            skip_space();
            if (at_end()) break;
            if (s_[i_] != ',') invalid();
            ++i_;
        }
        return list;
    }

private:
    bool at_end() const { return i_ >= s_.size(); }
    void skip_space() {
        while (!at_end() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n')) ++i_;
    }
    std::string ident() {
        const std::size_t start = i_;
        while (!at_end() && ident_char(s_[i_])) ++i_;
        if (start == i_) invalid();
        return std::string(s_.substr(start, i_ - start));
    }

    // Reads compounds joined by spaces or ">". For "ul > li a" the parts are ul, li and a, and of
    // these li alone has child_of_previous set.
    std::vector<Compound> complex() {
        std::vector<Compound> parts;
        bool child = false;
        for (;;) {
            Compound c = compound();
            c.child_of_previous = child;
            parts.push_back(std::move(c));
            // Comparing the cursor with this position shows whether any space was skipped. With
            // neither a space nor a ">", the next character cannot start a new compound and the
            // text is rejected.
            const std::size_t before = i_;
            skip_space();
            if (at_end() || s_[i_] == ',') break;
            child = false;
            if (s_[i_] == '>') {
                child = true;
                ++i_;
                skip_space();
            } else if (before == i_) {
                invalid();
            }
        }
        return parts;
    }

    Compound compound() {
        Compound c;
        bool any = false;
        if (!at_end() && s_[i_] == '*') {
            // The star leaves tag empty, which matches_compound reads as any element.
            ++i_;
            any = true;
        } else if (!at_end() && ident_char(s_[i_])) {
            c.tag = lower(ident());
            any = true;
        }
        while (!at_end()) {
            const char ch = s_[i_];
            if (ch == '#') {
                ++i_;
                c.ids.push_back(ident());
            } else if (ch == '.') {
                ++i_;
                c.classes.push_back(ident());
            } else if (ch == '[') {
                ++i_;
                c.attributes.push_back(attribute());
            } else if (ch == ':') {
                ++i_;
                pseudo(c);
            } else {
                break;
            }
            any = true;
        }
        // Catches places where no condition starts, such as the end of "a >" or the plus sign in
        // "a + b".
        if (!any) invalid();
        return c;
    }

    // Entered just after the opening bracket; leaves the cursor past the closing one. The name is
    // lowered, while the value keeps its case.
    AttributeTest attribute() {
        AttributeTest t;
        skip_space();
        t.name = lower(ident());
        skip_space();
        if (at_end()) invalid();
        if (s_[i_] == ']') {
            ++i_;
            return t;
        }
        using Op = AttributeTest::Op;
        const char ch = s_[i_];
        if (ch == '=') {
            t.op = Op::equals;
            ++i_;
        } else {
            // Operators other than "=" take two characters, the second being "=". The length is
            // tested first so that the lookup stays in range.
            if (i_ + 1 >= s_.size() || s_[i_ + 1] != '=') invalid();
            switch (ch) {
                case '~': t.op = Op::word; break;
                case '^': t.op = Op::prefix; break;
                case '$': t.op = Op::suffix; break;
                case '*': t.op = Op::contains; break;
                default: invalid();
            }
            i_ += 2;
        }
        skip_space();
        if (at_end()) invalid();
        if (s_[i_] == '"' || s_[i_] == '\'') {
            const char quote = s_[i_++];
            // A quoted value runs to the next quote of the same kind, with no escapes. An unquoted
            // one has to consist of name characters.
            const auto end = s_.find(quote, i_);
            if (end == std::string_view::npos) invalid();
            t.value = std::string(s_.substr(i_, end - i_));
            i_ = end + 1;
        } else {
            t.value = ident();
        }
        skip_space();
        if (at_end() || s_[i_] != ']') invalid();
        ++i_;
        return t;
    }

    // Stores first-child as position 1 and takes nth-child with a plain positive number.
    // nth-child(3) stores 3, nth-child(2n) is rejected at the "n", and nth-child(0) by the range
    // check.
    void pseudo(Compound& c) {
        const std::string name = lower(ident());
        if (name == "first-child") {
            c.nth_child = 1;
            return;
        }
        if (name != "nth-child" || at_end() || s_[i_] != '(') invalid();
        ++i_;
        skip_space();
        int n = 0;
        const std::size_t start = i_;
        while (!at_end() && s_[i_] >= '0' && s_[i_] <= '9') n = n * 10 + (s_[i_++] - '0');
        if (start == i_ || n < 1) invalid();
        skip_space();
        if (at_end() || s_[i_] != ')') invalid();
        ++i_;
        c.nth_child = n;
    }

    std::string_view s_;
    std::size_t i_ = 0;
};

}  // namespace

struct Selector::Compiled {
    std::vector<std::vector<Compound>> alternatives;
};

Selector::Selector(std::string_view text) : compiled_(std::make_unique<Compiled>()) {
    // A syntax error leaves the constructor as an exception, so invalid text never yields a
    // Selector.
    compiled_->alternatives = SelectorParser(text).parse();
}
// Defaulted here, where Compiled is complete, because a unique_ptr needs the full type to destroy
// what it holds.
Selector::~Selector() = default;
Selector::Selector(Selector&&) noexcept = default;
Selector& Selector::operator=(Selector&&) noexcept = default;

// ---- tree helpers -------------------------------------------------------------------------

namespace {

// Accepts null, so a loop that climbs through parents can end at a missing parent as well as at
// the document node.
bool is_element(const GumboNode* n) { return n && (n->type == GUMBO_NODE_ELEMENT || n->type == GUMBO_NODE_TEMPLATE); }

std::string tag_name(const GumboNode* n) {
    const GumboElement& e = n->v.element;
    if (e.tag != GUMBO_TAG_UNKNOWN) return gumbo_normalized_tagname(e.tag);
    GumboStringPiece piece = e.original_tag;
    gumbo_tag_from_original_text(&piece);
    return lower(std::string(piece.data, piece.length));
}

// Null means the attribute is missing, which keeps it distinct from an empty value. The name is
// compared case-sensitively.
const char* attribute_value(const GumboNode* n, std::string_view name) {
    const GumboVector& attrs = n->v.element.attributes;
    for (unsigned i = 0; i < attrs.length; ++i) {
        const auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
        if (name == a->name) return a->value;
    }
    return nullptr;
}

// Compares whole words of a space-separated list: "big red" has the word "red" but not "re". An
// empty word is never found, because an empty run is skipped by the j > i test.
bool has_word(std::string_view list, std::string_view word) {
    std::size_t i = 0;
    while (i < list.size()) {
        while (i < list.size() && (list[i] == ' ' || list[i] == '\t' || list[i] == '\n' || list[i] == '\r' || list[i] == '\f')) ++i;
        std::size_t j = i;
        while (j < list.size() && !(list[j] == ' ' || list[j] == '\t' || list[j] == '\n' || list[j] == '\r' || list[j] == '\f')) ++j;
        if (j > i && list.substr(i, j - i) == word) return true;
        i = j;
    }
    return false;
}

// The position among element siblings, counted from 1 as nth-child does. Text and comments are
// skipped, so in text, li, text, li the second li has index 2. An element whose parent is not an
// element gets 1.
int element_index(const GumboNode* n) {
    const GumboNode* parent = n->parent;
    if (!parent || (parent->type != GUMBO_NODE_ELEMENT && parent->type != GUMBO_NODE_TEMPLATE)) return 1;
    const GumboVector& kids = parent->v.element.children;
    int index = 0;
    for (unsigned i = 0; i < kids.length; ++i) {
        const auto* k = static_cast<const GumboNode*>(kids.data[i]);
        if (is_element(k)) ++index;
        if (k == n) return index;
    }
    return index;
}

// Tests one compound against one node and stops at the first condition that fails. Ancestors are
// left to matches_from.
bool matches_compound(const GumboNode* n, const Compound& c) {
    if (!is_element(n)) return false;
    if (!c.tag.empty() && c.tag != tag_name(n)) return false;
    for (const auto& id : c.ids) {
        const char* v = attribute_value(n, "id");
        if (!v || id != v) return false;
    }
    for (const auto& cls : c.classes) {
        const char* v = attribute_value(n, "class");
        if (!v || !has_word(v, cls)) return false;
    }
    using Op = AttributeTest::Op;
    for (const auto& t : c.attributes) {
        const char* raw = attribute_value(n, t.name);
        if (!raw) return false;
        const std::string_view v = raw;
        // Prefix, suffix and contains reject an empty value explicitly, because an empty string
        // would otherwise be found in any attribute. Equals has no such test, so an empty value
        // can match an empty attribute.
        switch (t.op) {
            case Op::exists: break;
            case Op::equals: if (v != t.value) return false; break;
            case Op::word: if (!has_word(v, t.value)) return false; break;
            case Op::prefix: if (t.value.empty() || v.substr(0, t.value.size()) != t.value) return false; break;
            case Op::suffix:
                // The size test must come before the substr, as the subtraction would wrap around
                // for an attribute shorter than the value.
                if (t.value.empty() || v.size() < t.value.size() || v.substr(v.size() - t.value.size()) != t.value) return false;
                break;
            case Op::contains: if (t.value.empty() || v.find(t.value) == std::string_view::npos) return false; break;
        }
    }
    if (c.nth_child && element_index(n) != *c.nth_child) return false;
    return true;
}

// Matches parts[0..=last] with parts[last] on `n`, walking up the ancestors.
bool matches_from(const GumboNode* n, const std::vector<Compound>& parts, std::size_t last) {
    if (!matches_compound(n, parts[last])) return false;
    if (last == 0) return true;
    // With ">" the loop stops after the parent. With a space it tries each ancestor in turn, so a
    // near match that fails further up does not rule out a farther one. The recursion goes no
    // deeper than the number of compounds.
    const bool child = parts[last].child_of_previous;
    for (const GumboNode* up = n->parent; is_element(up); up = up->parent) {
        if (matches_from(up, parts, last - 1)) return true;
        if (child) break;
    }
    return false;
}

bool matches(const GumboNode* n, const Selector& s) {
    for (const auto& alt : s.compiled().alternatives) {
        if (matches_from(n, alt, alt.size() - 1)) return true;
    }
    return false;
}

const GumboVector* children_of(const GumboNode* n) {
    if (n->type == GUMBO_NODE_DOCUMENT) return &n->v.document.children;
    if (is_element(n)) return &n->v.element.children;
    return nullptr;
}

// Pre-order walk of the descendants of `root`; `visit` returns false to stop. The walk keeps
// its own stack: pages are outside input and may nest without limit.
template <class F>
bool walk(const GumboNode* root, F& visit) {
    struct Frame {
        const GumboVector* kids;
        unsigned next;
    };
    std::vector<Frame> stack;
    // Starts with the children, so root itself is never passed to visit.
    if (const GumboVector* kids = children_of(root)) stack.push_back({kids, 0});
    while (!stack.empty()) {
        Frame& top = stack.back();
        if (top.next == top.kids->length) {
            stack.pop_back();
            continue;
        }
        // next is advanced before the push below, since a growing vector can move its frames and
        // leave top dangling.
        const auto* k = static_cast<const GumboNode*>(top.kids->data[top.next++]);
        if (!visit(k)) return false;
        if (const GumboVector* kids = children_of(k)) stack.push_back({kids, 0});
    }
    return true;
}

// Returns matches in document order, without root itself. Ancestors above root still count while
// matching: selecting "div p" below an element finds its p even when the div encloses that
// element.
std::vector<Element> select_below(const GumboNode* root, const Selector& s, bool first_only) {
    std::vector<Element> out;
    auto visit = [&](const GumboNode* k) {
        if (matches(k, s)) {
            out.emplace_back(k);
            if (first_only) return false;
        }
        return true;
    };
    walk(root, visit);
    return out;
}

// Joins the text pieces in document order with no separator added. Comments are left out, but the
// content of script and style elements is text too and is included.
void append_text(const GumboNode* root, std::string& out) {
    auto visit = [&](const GumboNode* k) {
        if (k->type == GUMBO_NODE_TEXT || k->type == GUMBO_NODE_WHITESPACE || k->type == GUMBO_NODE_CDATA) {
            out += k->v.text.text;
        }
        return true;
    };
    walk(root, visit);
}

// Attribute mode escapes "&" and the double quote that ends the value; text mode escapes "&" and
// both angle brackets. So a<b keeps its bracket in an attribute but not in text.
void escape_into(std::string& out, std::string_view text, bool attribute) {
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += attribute ? "<" : "&lt;"; break;
            case '>': out += attribute ? ">" : "&gt;"; break;
            case '"': out += attribute ? "&quot;" : "\""; break;
            default: out += c;
        }
    }
}

bool is_void(std::string_view tag) {
    static constexpr std::string_view voids[] = {"area", "base", "br", "col", "embed", "hr", "img", "input",
                                                 "link", "meta", "source", "track", "wbr"};
    return std::find(std::begin(voids), std::end(voids), tag) != std::end(voids);
}

// Writes one node; an element or document that has children to write is pushed on `open`.
struct OpenNode {
    // next is the index of the child to write next, and tag is kept for the end tag.
    const GumboNode* node;
    unsigned next = 0;
    std::string tag;  // empty for the document
};

void serialize_node(const GumboNode* n, std::string& out, std::vector<OpenNode>& open) {
    switch (n->type) {
        case GUMBO_NODE_TEXT:
        case GUMBO_NODE_WHITESPACE: {
            const GumboNode* p = n->parent;
            // Script and style content is not decoded for entities when parsed, so escaping it
            // here would change its meaning.
            const bool raw = p && is_element(p) &&
                             (p->v.element.tag == GUMBO_TAG_SCRIPT || p->v.element.tag == GUMBO_TAG_STYLE);
            if (raw) {
                out += n->v.text.text;
            } else {
                escape_into(out, n->v.text.text, false);
            }
            return;
        }
        case GUMBO_NODE_CDATA: out += n->v.text.text; return;
        case GUMBO_NODE_COMMENT:
            out += "<!--";
            out += n->v.text.text;
            out += "-->";
            return;
        case GUMBO_NODE_DOCUMENT: open.push_back({n, 0, {}}); return;
        case GUMBO_NODE_ELEMENT:
        case GUMBO_NODE_TEMPLATE: {
            std::string tag = tag_name(n);
            out += '<';
            out += tag;
            const GumboVector& attrs = n->v.element.attributes;
            for (unsigned i = 0; i < attrs.length; ++i) {
                const auto* a = static_cast<const GumboAttribute*>(attrs.data[i]);
                out += ' ';
                out += a->name;
                out += "=\"";
                escape_into(out, a->value, true);
                out += '"';
            }
            out += '>';
            // A void element is complete after its start tag: it gets no children and no end tag.
            if (!is_void(tag)) open.push_back({n, 0, std::move(tag)});
            return;
        }
    }
}

void serialize(const GumboNode* root, std::string& out) {
    std::vector<OpenNode> open;
    serialize_node(root, out, open);
    while (!open.empty()) {
        OpenNode& top = open.back();
        // Not null here, because serialize_node pushes documents and elements alone.
        const GumboVector* kids = children_of(top.node);
        if (top.next == kids->length) {
            if (!top.tag.empty()) {
                out += "</";
                out += top.tag;
                out += '>';
            }
            open.pop_back();
            continue;
        }
        // The child index is advanced before the call, which may push to open and so invalidate
        // top. A child with content of its own is then finished before its next sibling.
        serialize_node(static_cast<const GumboNode*>(kids->data[top.next++]), out, open);
    }
}

// ---- nesting bound ------------------------------------------------------------------------

bool is_tag_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f'; }
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

template <std::size_t N>
bool is_one_of(std::string_view name, const std::string_view (&names)[N]) {
    return std::find(std::begin(names), std::end(names), name) != std::end(names);
}

// Tags that never stay open. Counting them would add depth that no end tag takes away again.
constexpr std::string_view bound_void_tags[] = {"area", "base",   "basefont", "bgsound", "br",    "col",  "embed",
                                                "frame", "hr",    "img",      "input",   "keygen", "link", "meta",
                                                "param", "source", "track",   "wbr"};
// Whose text is not markup, up to the matching end tag (outside SVG and MathML).
constexpr std::string_view bound_raw_text_tags[] = {"script", "style",  "textarea", "title",
                                                    "xmp",    "iframe", "noembed",  "noframes"};
// A start tag of one of these closes an open element of the same name left on top.
constexpr std::string_view bound_sibling_tags[] = {"p", "li", "dd", "dt", "option", "tr", "td", "th"};

// The position of the ">" ending a tag whose name ends at `i`, attribute values skipped as
// the tokenizer does (a quote opens a value only right after "="); npos when the input ends.
std::size_t tag_end(std::string_view s, std::size_t i, bool& self_closing) {
    // Set to true only when a "/" stands directly before the closing ">". In href=x/> the slash
    // belongs to the unquoted value, so the flag stays false.
    self_closing = false;
    while (i < s.size()) {
        const char c = s[i];
        if (c == '>') return i;
        if (is_tag_space(c)) {
            ++i;
            continue;
        }
        if (c == '/') {
            self_closing = i + 1 < s.size() && s[i + 1] == '>';
            ++i;
            continue;
        }
        ++i;  // an attribute name; its first character may be "="
        while (i < s.size() && !is_tag_space(s[i]) && s[i] != '/' && s[i] != '>' && s[i] != '=') ++i;
        std::size_t j = i;
        while (j < s.size() && is_tag_space(s[j])) ++j;
        // An attribute without a value: continue at the next character that is not a space.
        if (j == s.size() || s[j] != '=') {
            i = j;
            continue;
        }
        ++j;
        while (j < s.size() && is_tag_space(s[j])) ++j;
        if (j < s.size() && (s[j] == '"' || s[j] == '\'')) {
            // A ">" inside quotes does not end the tag, so the search jumps to the matching quote.
            const auto close = s.find(s[j], j + 1);
            if (close == std::string_view::npos) return std::string_view::npos;
            i = close + 1;
        } else {
            while (j < s.size() && !is_tag_space(s[j]) && s[j] != '>') ++j;
            i = j;
        }
    }
    return std::string_view::npos;
}

// Finds the needle regardless of ASCII case in s. The needle itself must already be lower case, as
// just s is folded.
std::size_t find_ascii_lower(std::string_view s, std::string_view lower_needle, std::size_t from) {
    for (std::size_t i = from; i + lower_needle.size() <= s.size(); ++i) {
        bool same = true;
        for (std::size_t k = 0; k < lower_needle.size() && same; ++k) {
            char c = s[i + k];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            same = c == lower_needle[k];
        }
        if (same) return i;
    }
    return std::string_view::npos;
}

// The page with every start tag that would open an element past max_tree_depth removed, with
// its end tag; nothing when no tag goes. The nesting is estimated from the tags alone, the way
// the parser's tokenizer reads them, with the common implied closings; it is meant to bound the
// parser's work, not to predict its tree.
std::optional<std::string> without_deep_tags(std::string_view in) {
    struct Open {
        std::string name;
        // False when the start tag was removed, so that its end tag is removed as well.
        bool kept;
    };
    std::vector<Open> stack;
    // Open elements by name, kept and removed ones alike. It answers whether an end tag has a
    // partner without searching the stack.
    std::unordered_map<std::string, std::size_t> open_count;
    std::size_t kept = 0;
    std::size_t foreign = 0;  // open svg and math elements
    std::string out;
    std::size_t copied = 0;
    bool changed = false;
    // Copies the text since the last cut and skips the range from..to. For "abXcd", drop(2, 3)
    // appends "ab", and the final append adds "cd". Ranges must come in rising order, which holds
    // because pos only moves forward.
    const auto drop = [&](std::size_t from, std::size_t to) {
        out.append(in.substr(copied, from - copied));
        copied = to;
        changed = true;
    };
    // The one place where elements leave the stack, so that open_count, kept and foreign stay in
    // step with it. The stack must not be empty.
    const auto pop = [&] {
        Open& top = stack.back();
        --open_count[top.name];
        if (top.kept) --kept;
        if (top.name == "svg" || top.name == "math") --foreign;
        stack.pop_back();
    };
    // Lowers the name byte for byte, so its size also gives the distance to the end of the name in
    // the input.
    const auto read_name = [&](std::size_t i) {
        std::string name;
        while (i < in.size() && !is_tag_space(in[i]) && in[i] != '/' && in[i] != '>') {
            char c = in[i++];
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            name.push_back(c);
        }
        return name;
    };
    std::size_t pos = 0;
    while (true) {
        const std::size_t lt = in.find('<', pos);
        if (lt == std::string_view::npos || lt + 1 >= in.size()) break;
        const char c = in[lt + 1];
        if (in.substr(lt, 4) == "<!--") {
            // Two short comments end at once: with ">" right after the opening dashes, or with
            // "->". A search for "-->" would run past them and hide the tags that follow.
            if (lt + 4 < in.size() && in[lt + 4] == '>') {
                pos = lt + 5;
            } else if (in.substr(lt + 4, 2) == "->") {
                pos = lt + 6;
            } else {
                const auto end = in.find("-->", lt + 4);
                if (end == std::string_view::npos) break;
                pos = end + 3;
            }
            continue;
        }
        if (c == '!' || c == '?' || (c == '/' && lt + 2 < in.size() && !is_ascii_alpha(in[lt + 2]))) {
            // Declarations, processing instructions and malformed end tags run to the next ">". A
            // CDATA section counts as such only inside svg or math, where it may contain ">" and
            // ends at "]]>".
            const auto end = foreign > 0 && in.substr(lt, 9) == "<![CDATA[" ? in.find("]]>", lt) : in.find('>', lt);
            if (end == std::string_view::npos) break;
            pos = end + 1;
            continue;
        }
        const bool end_tag = c == '/';
        const std::size_t name_at = lt + (end_tag ? 2 : 1);
        // A "<" with no letter after it, as in "a < b", is plain text, so the scan moves on by one
        // character.
        if (name_at >= in.size() || !is_ascii_alpha(in[name_at])) {
            pos = lt + 1;
            continue;
        }
        const std::string name = read_name(name_at);
        bool self_closing = false;
        const std::size_t gt = tag_end(in, name_at + name.size(), self_closing);
        // An unfinished tag ends the scan; the rest of the input is kept as it is.
        if (gt == std::string_view::npos) break;
        pos = gt + 1;
        if (end_tag) {
            // An end tag with nothing to close is ignored. Past this test the name is known to be
            // on the stack, so the loop below stops before the stack runs empty. It pops the
            // unclosed elements above the match.
            if (open_count[name] == 0) continue;
            while (stack.back().name != name) pop();
            if (!stack.back().kept) drop(lt, pos);
            pop();
            continue;
        }
        // The self-closing slash counts only inside svg or math; on an ordinary HTML element it is
        // ignored and the element stays open.
        if (is_one_of(name, bound_void_tags) || (self_closing && foreign > 0)) continue;
        // A list of a thousand li items without end tags therefore adds one level, not a thousand.
        if (!stack.empty() && stack.back().name == name && is_one_of(name, bound_sibling_tags)) pop();
        // Only kept elements count towards the limit. An element past it is still pushed, to pair
        // up its end tag, and its text stays in the output.
        const bool keep = kept < max_tree_depth;
        if (keep) {
            ++kept;
        } else {
            drop(lt, pos);
        }
        if (name == "svg" || name == "math") ++foreign;
        ++open_count[name];
        stack.push_back({name, keep});
        // Everything after this tag is text, so there are no further tags to look at.
        if (foreign == 0 && name == "plaintext") break;
        if (foreign == 0 && is_one_of(name, bound_raw_text_tags)) {
            const auto end = find_ascii_lower(in, "</" + name, pos);
            if (end == std::string_view::npos) break;
            // Stops at the end tag instead of after it, so the next round pops the element in the
            // usual way.
            pos = end;
        }
    }
    // With nothing removed there is no copy to make, and the caller goes on with its own input.
    if (!changed) return std::nullopt;
    out.append(in.substr(copied));
    return out;
}

}  // namespace

// ---- elements and documents ---------------------------------------------------------------

std::string Element::name() const { return tag_name(node_); }

std::optional<std::string> Element::attr(std::string_view name) const {
    if (const char* v = attribute_value(node_, name)) return std::string(v);
    return std::nullopt;
}

std::string Element::text() const {
    std::string out;
    append_text(node_, out);
    return out;
}

std::string Element::markup() const {
    std::string out;
    serialize(node_, out);
    return out;
}

std::vector<Element> Element::select(const Selector& selector) const { return select_below(node_, selector, false); }

// Stops the walk at the first match in document order, which is cheaper than taking the front of
// select.
std::optional<Element> Element::select_first(const Selector& selector) const {
    auto found = select_below(node_, selector, true);
    if (found.empty()) return std::nullopt;
    return found.front();
}

// Skips text and comments between the elements. Gives nothing for a node without a parent or after
// the last element.
std::optional<Element> Element::next_element_sibling() const {
    const GumboNode* parent = node_->parent;
    if (!parent) return std::nullopt;
    const GumboVector* kids = children_of(parent);
    if (!kids) return std::nullopt;
    const auto at = node_->index_within_parent + 1;
    for (unsigned i = at; i < kids->length; ++i) {
        const auto* k = static_cast<const GumboNode*>(kids->data[i]);
        if (is_element(k)) return Element(k);
    }
    return std::nullopt;
}

// Owns every block the parser has allocated and not yet released. Destroying it frees the whole
// tree in one sweep, without walking the nodes.
struct Document::Allocations {
    std::unordered_set<void*> blocks;

    ~Allocations() {
        for (void* block : blocks) std::free(block);
    }

    // Called from C: no exception may leave. A null block is what the parser gets from a
    // failing malloc as well.
    static void* allocate(void* self, std::size_t size) noexcept {
        void* block = std::malloc(size);
        if (!block) return nullptr;
        try {
            // The insert may throw for lack of memory. The new block is then freed and null
            // returned, since nothing would be left to release it later.
            static_cast<Allocations*>(self)->blocks.insert(block);
        } catch (...) {
            std::free(block);
            return nullptr;
        }
        return block;
    }
    static void deallocate(void* self, void* block) noexcept {
        if (!block) return;
        // The block has to leave the set as it is freed, or the destructor would free it a second
        // time.
        static_cast<Allocations*>(self)->blocks.erase(block);
        std::free(block);
    }
};

namespace {
// Common path of both kinds of parse: bounds the nesting, then runs gumbo with an allocator that
// records each block in allocations. That object must stay at the same address, because the parser
// gets a pointer to it.
GumboOutput* parse_with(std::string_view html, GumboTag context, Document::Allocations& allocations) {
    const auto bounded = without_deep_tags(html);
    if (bounded) html = *bounded;
    GumboOptions options = kGumboDefaultOptions;
    options.allocator = &Document::Allocations::allocate;
    options.deallocator = &Document::Allocations::deallocate;
    options.userdata = &allocations;
    options.fragment_context = context;
    options.max_errors = 0;  // the errors are never read; recording them costs memory
    return gumbo_parse_with_options(&options, html.data(), html.size());
}
}  // namespace

Document::Document() : allocations_(std::make_unique<Allocations>()) {}

Document Document::parse(std::string_view html) {
    Document d;
    // GUMBO_TAG_LAST is gumbo's value for no fragment context, which makes it parse a whole page.
    d.output_ = parse_with(html, GUMBO_TAG_LAST, *d.allocations_);
    return d;
}

Document Document::parse_fragment(std::string_view html) {
    Document d;
    // Parses the input as if it stood inside a body element.
    d.output_ = parse_with(html, GUMBO_TAG_BODY, *d.allocations_);
    return d;
}

namespace {
// Charges the byte count as work, and as kept nodes one plus two for each "<", the tag and a text
// that may follow it. For a p element around "hi", 9 bytes with two "<", that is 9 and 5.
void charge_markup(std::string_view html, core::budget::WorkBudget& budget) {
    budget.work(html.size());
    std::uint64_t nodes = 1;
    for (char c : html) nodes += c == '<' ? 2 : 0;
    budget.keep(nodes);
}
}  // namespace

Document Document::parse(std::string_view html, core::budget::WorkBudget& budget) {
    // The charge comes before the parse, so it is based on the input size and not on the finished
    // tree.
    charge_markup(html, budget);
    return parse(html);
}

Document Document::parse_fragment(std::string_view html, core::budget::WorkBudget& budget) {
    charge_markup(html, budget);
    return parse_fragment(html);
}

// The tree lives in the allocations and goes with them; the parser's own destructor is never
// called.
Document::~Document() = default;
// Allocations sits on the heap, so a move passes on the pointer and the nodes keep their
// addresses; elements taken earlier still point to valid nodes. The source is left with a null
// output_, which select and text must not be called on.
Document::Document(Document&& other) noexcept
    : allocations_(std::move(other.allocations_)), output_(std::exchange(other.output_, nullptr)) {}
Document& Document::operator=(Document&& other) noexcept {
    if (this != &other) {
        // Replacing the allocations frees the previous tree, so elements taken from this document
        // before the assignment become invalid.
        allocations_ = std::move(other.allocations_);
        output_ = std::exchange(other.output_, nullptr);
    }
    return *this;
}

std::vector<Element> Document::select(const Selector& selector) const {
    // The search starts at the document node, so the html element itself can match.
    return select_below(output_->document, selector, false);
}

std::optional<Element> Document::select_first(const Selector& selector) const {
    auto found = select_below(output_->document, selector, true);
    if (found.empty()) return std::nullopt;
    return found.front();
}

std::string Document::text() const {
    std::string out;
    append_text(output_->document, out);
    return out;
}

}  // namespace folioark::metadata::html
