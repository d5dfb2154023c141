#include "media/pdf/page_tree.hpp"

#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <algorithm>
#include <map>
#include <set>
#include <stdexcept>
#include <string>

namespace folioark::media::pdf {
namespace {

bool is_node(QPDFObjectHandle& object) { return object.isDictionary() && object.hasKey("/Kids"); }

// The longest chain of /Kids from the root, found with a stack of our own. Each indirect node's
// height is found once, so a node that many parents share costs one walk; a kid that leads back
// to a node on its own chain is left out (the library refuses such a tree itself). Past
// `limit` levels the walk ends at once: that is all the caller needs to know.
int tree_height(QPDFObjectHandle root, int limit, core::budget::WorkBudget& budget) {
    struct Frame {
        QPDFObjectHandle node;
        QPDFObjectHandle kids;
        int next = 0;
        int tallest_kid = 0;
    };
    std::map<QPDFObjGen, int> heights;
    std::set<QPDFObjGen> on_chain;
    std::vector<Frame> chain;
    int tallest = 0;
    // Enters `node` as a kid of the top frame (or as the root); false when it is already known.
    auto enter = [&](QPDFObjectHandle node) {
        const bool indirect = node.isIndirect();
        if (indirect) {
            if (auto known = heights.find(node.getObjGen()); known != heights.end()) {
                if (!chain.empty()) chain.back().tallest_kid = std::max(chain.back().tallest_kid, known->second);
                tallest = std::max(tallest, static_cast<int>(chain.size()) + known->second);
                return;
            }
            if (!on_chain.insert(node.getObjGen()).second) return;
        }
        QPDFObjectHandle kids = node.getKey("/Kids");
        chain.push_back({node, kids.isArray() ? kids : QPDFObjectHandle::newArray()});
        tallest = std::max(tallest, static_cast<int>(chain.size()));
    };
    enter(root);
    while (!chain.empty() && tallest <= limit) {
        Frame& top = chain.back();
        if (top.next < top.kids.getArrayNItems()) {
            budget.work();
            QPDFObjectHandle kid = top.kids.getArrayItem(top.next++);
            bool node = false;
            try {
                node = is_node(kid);
            } catch (const std::exception&) {
                // A kid that cannot be resolved is a leaf here: the library decides what it is.
            }
            if (node) {
                enter(kid);
            } else {
                top.tallest_kid = std::max(top.tallest_kid, 1);
                tallest = std::max(tallest, static_cast<int>(chain.size()) + 1);
            }
            continue;
        }
        const int height = top.tallest_kid + 1;
        if (top.node.isIndirect()) {
            heights[top.node.getObjGen()] = height;
            on_chain.erase(top.node.getObjGen());
        }
        chain.pop_back();
        if (!chain.empty()) chain.back().tallest_kid = std::max(chain.back().tallest_kid, height);
    }
    return tallest;
}

}  // namespace

std::vector<QPDFObjectHandle> document_pages(QPDF& pdf, core::budget::WorkBudget& budget) {
    QPDFObjectHandle root = pdf.getRoot();
    QPDFObjectHandle pages = root.isDictionary() ? root.getKey("/Pages") : QPDFObjectHandle::newNull();
    if (is_node(pages) && tree_height(pages, max_page_tree_depth, budget) > max_page_tree_depth) {
        throw std::runtime_error("the page tree nests more than " + std::to_string(max_page_tree_depth) + " levels deep");
    }
    return pdf.getAllPages();
}

}  // namespace folioark::media::pdf
