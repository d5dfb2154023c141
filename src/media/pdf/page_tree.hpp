#pragma once
// The pages of a loaded document. The library's own walk of the page tree recurses once for each
// level, so a tree of a few ten thousand levels (a file of a megabyte, or a few kilobytes of an
// object stream) would exhaust the thread's stack and end the process; the tree's height is found
// first, without recursion, and a tree deeper than max_page_tree_depth is taken as damaged.
// (Includes the library's headers: for the files of this folder that use the library.)

// Use the std::shared_ptr forms of the qpdf API only.
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>

#include <vector>

#include "core/budget/work_budget.hpp"

namespace folioark::media::pdf {

// A book's page tree is a few levels deep (a balanced tree of a million pages takes a dozen).
inline constexpr int max_page_tree_depth = 256;

// The document's pages in order. Each entry of every /Kids array counts as a step of the read.
// Throws std::runtime_error for a tree deeper than max_page_tree_depth, and what the library
// throws for a page tree it cannot read.
std::vector<QPDFObjectHandle> document_pages(QPDF& pdf, core::budget::WorkBudget& budget);

}  // namespace folioark::media::pdf
