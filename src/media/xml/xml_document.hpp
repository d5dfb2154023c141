#pragma once
// Reading outside XML (package documents, FB2, XMP, ComicInfo, OPDS) into a read-only tree.
//
// Documents that carry a DOCTYPE are refused outright: a DTD is the door to entity expansion
// and external fetches, and none of the formats we read needs one. Only the five predefined
// entities and character references are decoded; any other entity reference stays literal
// text. pugixml knows prefixes but not namespaces, so the small resolver below maps a prefix
// to its URI by walking the in-scope xmlns declarations.

#include <pugixml.hpp>

#include "core/budget/work_budget.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace folioark::media::xml {

class ParseError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Elements may nest this deep below the document (the root element is level 1); a deeper
// document is refused. Real package documents, FB2 books, XMP packets and ComicInfo files
// stay far below it.
inline constexpr std::size_t max_depth = 256;

// Parses the text. Throws ParseError with a displayable text (what went wrong and the byte
// offset) for a malformed document, one with a DOCTYPE or one nested deeper than max_depth. White-space-only text, comments
// and processing instructions are kept as nodes, so "first child" means what the text shows.
// Before anything is built, the text's bytes count as steps of work and the nodes the tree could
// hold (one for every markup start, and the text between) as items kept, so a document of
// millions of empty elements is refused (BudgetExceeded) rather than held.
std::unique_ptr<pugi::xml_document> parse(std::string_view text, core::budget::WorkBudget& budget);

// The same, but a DOCTYPE that only names the document type (an external identifier, no
// internal subset) is let through: navigation documents and NCX files carry one as a matter
// of course, and without an internal subset nothing can be declared, so nothing gets
// expanded. A DOCTYPE with an internal subset is still refused.
std::unique_ptr<pugi::xml_document> parse_allowing_plain_doctype(std::string_view text, core::budget::WorkBudget& budget);

// The name without its prefix.
std::string_view local_name(const pugi::xml_node& node);
std::string_view local_name(const pugi::xml_attribute& attribute);

// The namespace URI bound to the element's prefix (or the default namespace when it has
// none); nothing when the prefix is unbound or there is no default namespace.
std::optional<std::string_view> namespace_uri(const pugi::xml_node& element);

// The attribute with this local name and no prefix (attributes without a prefix are in no
// namespace, whatever the element's default namespace); an empty handle when absent.
pugi::xml_attribute attribute(const pugi::xml_node& element, std::string_view local);
// The attribute with this local name whose prefix is bound to `ns_uri`.
pugi::xml_attribute attribute_ns(const pugi::xml_node& element, std::string_view ns_uri, std::string_view local);
// The first attribute, in document order, with this local name in any namespace or none.
pugi::xml_attribute attribute_any_ns(const pugi::xml_node& element, std::string_view local);

bool is_text(const pugi::xml_node& node);

// The element's text as most readers see it: the content of its first child when that child
// is text (adjacent text and CDATA pieces joined); nothing when the first child is not text.
std::optional<std::string> first_child_text(const pugi::xml_node& element);

// Calls fn for every element below `root` (root excluded), in document order.
void for_each_element(const pugi::xml_node& root, const std::function<void(const pugi::xml_node&)>& fn);

// White space as XML and the readers understand it: space, tab, CR, LF.
std::string_view trim(std::string_view text);

}  // namespace folioark::media::xml
