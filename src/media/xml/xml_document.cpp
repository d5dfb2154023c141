#include "media/xml/xml_document.hpp"

#include "platform/text/utf8.hpp"
#include "platform/text/unicode.hpp"

#include <string>

namespace folioark::media::xml {
namespace {

std::string_view prefix_of(std::string_view qualified) {
    auto colon = qualified.find(':');
    return colon == std::string_view::npos ? std::string_view{} : qualified.substr(0, colon);
}

std::string_view after_prefix(std::string_view qualified) {
    auto colon = qualified.find(':');
    return colon == std::string_view::npos ? qualified : qualified.substr(colon + 1);
}

// Looks the prefix up in the xmlns declarations of the element and its ancestors.
std::optional<std::string_view> resolve_prefix(pugi::xml_node element, std::string_view prefix) {
    if (prefix == "xml") return std::string_view("http://www.w3.org/XML/1998/namespace");
    const std::string wanted = prefix.empty() ? std::string("xmlns") : "xmlns:" + std::string(prefix);
    for (pugi::xml_node node = element; node && node.type() == pugi::node_element; node = node.parent()) {
        if (pugi::xml_attribute decl = node.attribute(wanted.c_str())) {
            std::string_view uri = decl.value();
            if (uri.empty()) return std::nullopt;  // xmlns="" undeclares the default namespace
            return uri;
        }
    }
    return std::nullopt;
}

// Every node pugixml makes starts at a '<' or is the text before one.
std::uint64_t possible_nodes(std::string_view text) {
    std::uint64_t marks = 0;
    for (char c : text) marks += c == '<';
    return 2 * marks + 1;
}

std::unique_ptr<pugi::xml_document> parse_document(std::string_view text, bool plain_doctype_allowed,
                                                   core::budget::WorkBudget& budget) {
    budget.work(text.size());
    budget.keep(possible_nodes(text));
    auto doc = std::make_unique<pugi::xml_document>();
    // parse_doctype keeps a DOCTYPE as a node so that we can see it and refuse the document;
    // pugixml never expands what a DTD declares either way.
    const unsigned options = (pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_comments |
                              pugi::parse_pi | pugi::parse_doctype);
    pugi::xml_parse_result result = doc->load_buffer(text.data(), text.size(), options, pugi::encoding_utf8);
    if (!result) {
        throw ParseError(std::string(result.description()) + " at byte " + std::to_string(result.offset));
    }
    for (pugi::xml_node node = doc->first_child(); node; node = node.next_sibling()) {
        if (node.type() == pugi::node_doctype) {
            // An internal subset is the only place where entities can be declared.
            const std::string_view declaration = node.value();
            if (!plain_doctype_allowed || declaration.find('[') != std::string_view::npos) {
                throw ParseError("document type declarations are not allowed");
            }
        }
    }
    if (!doc->document_element()) throw ParseError("no root element");
    // pugixml turns character references to surrogates into bytes that are no valid text, and
    // passes invalid input bytes through: refuse both here, as a conforming parser does, so
    // every text handed on is valid UTF-8. The same walk refuses nesting past max_depth: the
    // readers look names up through the ancestors and search subtrees per element, so a deep
    // chain would cost them the square of its depth.
    bool valid = true;
    std::size_t level = 1;  // of `node`; the root element's is 1
    pugi::xml_node node = doc->first_child();
    while (node && valid) {
        if (node.type() == pugi::node_element) {
            if (level > max_depth) {
                throw ParseError("elements nest more than " + std::to_string(max_depth) + " levels deep");
            }
            for (pugi::xml_attribute a = node.first_attribute(); a && valid; a = a.next_attribute()) {
                valid = text::is_valid_utf8(a.name()) && text::is_valid_utf8(a.value());
            }
            valid = valid && text::is_valid_utf8(node.name());
        } else if (is_text(node)) {
            valid = text::is_valid_utf8(node.value());
        }
        if (node.first_child()) {
            node = node.first_child();
            ++level;
            continue;
        }
        while (node && !node.next_sibling()) {
            node = node.parent();
            --level;
        }
        if (node) node = node.next_sibling();
    }
    if (!valid) throw ParseError("invalid character or character reference");
    return doc;
}

}  // namespace

std::unique_ptr<pugi::xml_document> parse(std::string_view text, core::budget::WorkBudget& budget) {
    return parse_document(text, false, budget);
}

std::unique_ptr<pugi::xml_document> parse_allowing_plain_doctype(std::string_view text, core::budget::WorkBudget& budget) {
    return parse_document(text, true, budget);
}

std::string_view local_name(const pugi::xml_node& node) { return after_prefix(node.name()); }

std::string_view local_name(const pugi::xml_attribute& attribute) { return after_prefix(attribute.name()); }

std::optional<std::string_view> namespace_uri(const pugi::xml_node& element) {
    return resolve_prefix(element, prefix_of(element.name()));
}

pugi::xml_attribute attribute(const pugi::xml_node& element, std::string_view local) {
    for (pugi::xml_attribute a = element.first_attribute(); a; a = a.next_attribute()) {
        std::string_view name = a.name();
        if (name == local && name != "xmlns") return a;
    }
    return {};
}

pugi::xml_attribute attribute_ns(const pugi::xml_node& element, std::string_view ns_uri, std::string_view local) {
    for (pugi::xml_attribute a = element.first_attribute(); a; a = a.next_attribute()) {
        std::string_view name = a.name();
        std::string_view prefix = prefix_of(name);
        if (prefix.empty() || prefix == "xmlns" || after_prefix(name) != local) continue;
        auto uri = resolve_prefix(element, prefix);
        if (uri && *uri == ns_uri) return a;
    }
    return {};
}

pugi::xml_attribute attribute_any_ns(const pugi::xml_node& element, std::string_view local) {
    for (pugi::xml_attribute a = element.first_attribute(); a; a = a.next_attribute()) {
        std::string_view name = a.name();
        if (name == "xmlns" || prefix_of(name) == "xmlns") continue;
        if (after_prefix(name) == local) return a;
    }
    return {};
}

bool is_text(const pugi::xml_node& node) {
    return node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata;
}

std::optional<std::string> first_child_text(const pugi::xml_node& element) {
    pugi::xml_node child = element.first_child();
    if (!child || !is_text(child)) return std::nullopt;
    std::string out;
    for (; child && is_text(child); child = child.next_sibling()) out += child.value();
    return out;
}

void for_each_element(const pugi::xml_node& root, const std::function<void(const pugi::xml_node&)>& fn) {
    // Iterative pre-order walk: deeply nested outside documents must not exhaust the stack.
    pugi::xml_node node = root.first_child();
    while (node) {
        if (node.type() == pugi::node_element) fn(node);
        if (node.first_child()) {
            node = node.first_child();
            continue;
        }
        while (node && node != root && !node.next_sibling()) node = node.parent();
        if (!node || node == root) break;
        node = node.next_sibling();
    }
}

std::string_view trim(std::string_view text) {
    constexpr std::string_view ws = " \t\r\n";
    auto begin = text.find_first_not_of(ws);
    if (begin == std::string_view::npos) return {};
    auto end = text.find_last_not_of(ws);
    return text.substr(begin, end - begin + 1);
}

}  // namespace folioark::media::xml
