/*
 * Fixes which texts the XML reader refuses and what its lookup helpers return for those it
 * accepts. The refusal tests expect ParseError from parse, while the lookup tests parse a small
 * document and hand its nodes to the helpers. Those nodes are pugixml handles into the tree, so
 * the parsed document has to stay alive while they are used. Every parse gets its own
 * fresh_budget().
 */
#include "media/xml/xml_document.hpp"
#include "media/test_budget.hpp"

#include <gtest/gtest.h>

using folioark::media::testing::fresh_budget;

namespace folioark::media::xml {
namespace {

TEST(XmlDocument, DoctypeIsRefusedEvenWithoutEntities) {
    EXPECT_THROW(parse("<!DOCTYPE html><html/>", fresh_budget()), ParseError);
    // The reference to the declared entity never becomes "boom", because the doctype already ends
    // the parse.
    EXPECT_THROW(parse("<?xml version='1.0'?>\n<!DOCTYPE x [<!ENTITY a 'boom'>]><x>&a;</x>", fresh_budget()), ParseError);
}

TEST(XmlDocument, UndeclaredEntitiesStayLiteral) {
    auto doc = parse("<x>&lt;b&gt; &amp; &#233; &custom;</x>", fresh_budget());
    // Reference 233 is U+00E9, which becomes the two UTF-8 bytes C3 A9. The unknown name keeps its
    // ampersand and semicolon.
    EXPECT_EQ(*first_child_text(doc->document_element()), "<b> & \xC3\xA9 &custom;");
}

TEST(XmlDocument, ReferencesToNonCharactersAndInvalidBytesAreRefused) {
    // D800 here and DFFF below are the two ends of the surrogate range, in text and in an
    // attribute value.
    EXPECT_THROW(parse("<a>&#xD800;</a>", fresh_budget()), ParseError);
    EXPECT_THROW(parse("<a b='&#xDFFF;'/>", fresh_budget()), ParseError);
    // In UTF-8 the byte E9 starts a three-byte sequence, and the "<" after it cannot continue one.
    EXPECT_THROW(parse("<a>caf\xE9</a>", fresh_budget()), ParseError);
    EXPECT_NO_THROW(parse("\xEF\xBB\xBF<a>&#x1F600;</a>", fresh_budget()));  // a BOM and an astral character are fine
}

TEST(XmlDocument, MalformedTextGivesAnErrorWithItsPosition) {
    try {
        parse("<a><b></a>", fresh_budget());
        FAIL();
    } catch (const ParseError& e) {
        EXPECT_NE(std::string(e.what()).find("at byte"), std::string::npos);
    }
    // Empty input is an error too, not an empty document.
    EXPECT_THROW(parse("", fresh_budget()), ParseError);
}

TEST(XmlDocument, NamespacesResolveThroughAncestorsAndDefaults) {
    auto doc = parse(R"(<package xmlns="urn:opf" xmlns:o="urn:opf" xmlns:dc="urn:dc">
        <metadata><dc:creator o:role="aut" role="edt" x:role="ill">A</dc:creator>
        <inner xmlns="urn:other" xmlns:o="urn:shadow"><leaf o:role="x"/></inner></metadata></package>)", fresh_budget());
    pugi::xml_node creator = doc->document_element().child("metadata").child("dc:creator");
    EXPECT_EQ(local_name(creator), "creator");
    EXPECT_EQ(*namespace_uri(creator), "urn:dc");
    EXPECT_EQ(*namespace_uri(doc->document_element()), "urn:opf");
    // The match is by URI: the prefix o is declared on the root, two levels up.
    EXPECT_STREQ(attribute_ns(creator, "urn:opf", "role").value(), "aut");
    EXPECT_STREQ(attribute(creator, "role").value(), "edt");
    // An unprefixed attribute has no namespace. It takes neither the default one nor that of its
    // element, here urn:dc.
    EXPECT_FALSE(attribute_ns(creator, "urn:dc", "role"));
    // Three attributes share this local name, and the first in document order is returned.
    EXPECT_STREQ(attribute_any_ns(creator, "role").value(), "aut");
    pugi::xml_node leaf = doc->document_element().child("metadata").child("inner").child("leaf");
    EXPECT_EQ(*namespace_uri(leaf), "urn:other");
    // The nearest declaration wins: inner binds o to urn:shadow, which hides the root's urn:opf
    // for everything below it.
    EXPECT_FALSE(attribute_ns(leaf, "urn:opf", "role"));
    EXPECT_TRUE(attribute_ns(leaf, "urn:shadow", "role"));
}

TEST(XmlDocument, FirstChildTextKeepsBlankTextAndSeesOnlyALeadingTextNode) {
    auto doc = parse("<r><a>  </a><b><i>x</i>y</b><c/><d>one<![CDATA[ two]]></d></r>", fresh_budget());
    auto root = doc->document_element();
    EXPECT_EQ(*first_child_text(root.child("a")), "  ");
    // The "y" after the child element does not count, because the first child is not text.
    EXPECT_FALSE(first_child_text(root.child("b")));
    EXPECT_FALSE(first_child_text(root.child("c")));
    // Text and a CDATA section directly after it are joined into one value.
    EXPECT_EQ(*first_child_text(root.child("d")), "one two");
}

TEST(XmlDocument, ElementWalkIsInDocumentOrderAndSurvivesDeepNesting) {
    // Built in memory: the reader refuses text nested this deep.
    auto doc = parse("<r><a><b/></a><c/></r>", fresh_budget());
    pugi::xml_node inner = doc->document_element();
    // Each new element goes inside the last one, giving a chain after c. A walk that called itself
    // for each level would need 100,000 nested calls here.
    for (int i = 0; i < 100000; ++i) inner = inner.append_child("n");
    std::string names;
    int count = 0;
    for_each_element(doc->document_element(), [&](const pugi::xml_node& n) {
        if (count++ < 3) names += n.name();
    });
    EXPECT_EQ(names, "abc");
    // The starting element is not visited: a, b and c plus the chain make the sum.
    EXPECT_EQ(count, 3 + 100000);
}

// Gives exactly the asked number of levels, with the inside text in the innermost, so tests can
// stand right on the bound.
std::string nested(std::size_t levels, std::string_view inside = "") {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += "<n>";
    text += inside;
    for (std::size_t i = 0; i < levels; ++i) text += "</n>";
    return text;
}

TEST(XmlDocument, NestingPastTheBoundIsRefused) {
    auto kept = parse(nested(max_depth, "text"), fresh_budget());
    EXPECT_EQ(kept->document_element().name(), std::string("n"));
    // The outer r adds one level, so both chains just reach the bound. The second passes only if
    // depth falls again as elements close.
    EXPECT_NO_THROW(parse("<r>" + nested(max_depth - 1) + "<s/>" + nested(max_depth - 1) + "</r>", fresh_budget()));
    // The smallest depth that must fail, and one far beyond it.
    for (const std::size_t levels : {max_depth + 1, std::size_t{300000}}) {
        try {
            parse(nested(levels), fresh_budget());
            ADD_FAILURE() << levels << " levels were read";
        } catch (const ParseError& e) {
            EXPECT_STREQ(e.what(), "elements nest more than 256 levels deep");
        }
    }
    EXPECT_THROW(parse_allowing_plain_doctype("<r>" + nested(300000) + "</r>", fresh_budget()), ParseError);
}

}  // namespace
}  // namespace folioark::media::xml
