#pragma once
// Scraped pages: an HTML5 parser (tolerant: any input gives a tree) and the small CSS
// selector subset that provider pages need: type, "*", #id, .class, attribute tests
// ([a], [a=v], [a~=v], [a^=v], [a$=v], [a*=v]), :first-child and :nth-child(N), the
// descendant and child combinators, and selector lists. Matches come in document order.

#include "core/budget/work_budget.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

struct GumboInternalNode;
struct GumboInternalOutput;

namespace folioark::metadata::html {

class Selector {
public:
    // A text outside the subset is a programming error: throws std::logic_error
    // "invalid CSS selector".
    explicit Selector(std::string_view text);
    ~Selector();
    Selector(Selector&&) noexcept;
    Selector& operator=(Selector&&) noexcept;

    struct Compiled;
    const Compiled& compiled() const { return *compiled_; }

private:
    std::unique_ptr<Compiled> compiled_;
};

class Element {
public:
    explicit Element(const GumboInternalNode* node) : node_(node) {}

    std::string name() const;
    std::optional<std::string> attr(std::string_view name) const;
    // Every text node below, joined in document order with nothing between them.
    std::string text() const;
    // The element serialised as HTML, itself included.
    std::string markup() const;
    // Descendants that match, in document order.
    std::vector<Element> select(const Selector& selector) const;
    std::optional<Element> select_first(const Selector& selector) const;
    // The first following sibling that is an element (text and comments are passed over).
    std::optional<Element> next_element_sibling() const;

    const GumboInternalNode* node() const { return node_; }

private:
    const GumboInternalNode* node_;
};

// Elements nested deeper than this are not built: their tags are dropped before parsing and
// their text kept. The parser's work grows with the square of the nesting, and no real page
// comes near it.
inline constexpr std::size_t max_tree_depth = 400;

class Document {
public:
    // A whole page.
    static Document parse(std::string_view html);
    // A fragment in the context of a body element.
    static Document parse_fragment(std::string_view html);
    // The same within the budget of reading an answer: before anything is built, every node
    // the markup could make (two for each '<', and the document) is counted as kept and every
    // byte as a step; BudgetExceeded past it.
    static Document parse(std::string_view html, core::budget::WorkBudget& budget);
    static Document parse_fragment(std::string_view html, core::budget::WorkBudget& budget);
    ~Document();
    Document(Document&&) noexcept;
    Document& operator=(Document&&) noexcept;

    std::vector<Element> select(const Selector& selector) const;
    std::optional<Element> select_first(const Selector& selector) const;
    // Every text node of the tree, joined in document order.
    std::string text() const;

    // Every block the parser holds (the tree's memory).
    struct Allocations;

private:
    Document();
    // Freed together: the parser's own tree destructor recurses once per level and would
    // overflow the stack on a deep tree.
    std::unique_ptr<Allocations> allocations_;
    GumboInternalOutput* output_ = nullptr;
};

}  // namespace folioark::metadata::html
