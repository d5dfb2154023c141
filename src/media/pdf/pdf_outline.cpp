#include "media/pdf/pdf_outline.hpp"

// Use the std::shared_ptr forms of the qpdf API only.
#define POINTERHOLDER_TRANSITION 4
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QUtil.hh>

#include <fmt/format.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <unordered_map>

#include "media/pdf/pdf_error_text.hpp"
#include "media/pdf/library_budget.hpp"
#include "media/pdf/page_tree.hpp"
#include "platform/text/utf8.hpp"

namespace folioark::media::pdf {
namespace {

void load(QPDF& pdf, const std::filesystem::path& path, const LibraryBudgetScope& scope) {
    pdf.setSuppressWarnings(true);
    try {
        pdf.processFile(path.c_str());
    } catch (const std::exception& e) {
        scope.check();
        throw PdfOpenError(fmt::format("Cannot open PDF: {}", error_text_without_path(e, path)));
    }
    scope.check();
}

std::vector<QPDFObjectHandle> all_pages(QPDF& pdf, core::budget::WorkBudget& budget) {
    try {
        return document_pages(pdf, budget);
    } catch (const core::budget::BudgetExceeded&) {
        throw;
    } catch (const std::exception&) {
        return {};
    }
}

class OutlineWalk {
public:
    OutlineWalk(QPDF& pdf, core::budget::WorkBudget& budget) : pdf_(pdf), budget_(budget) {
        const auto pages = all_pages(pdf, budget);
        for (std::size_t i = 0; i < pages.size(); ++i) {
            page_numbers_.emplace(pages[i].getObjGen(), static_cast<std::uint32_t>(i + 1));
        }
        page_count_ = static_cast<std::uint32_t>(pages.size());
    }

    std::uint32_t page_count() const { return page_count_; }

    std::vector<PdfOutlineItem> level(QPDFObjGen first, int depth) {
        std::vector<PdfOutlineItem> out;
        if (depth > max_outline_depth) return out;
        QPDFObjGen current = first;
        while (true) {
            // Each entry is walked once: a Next or First that leads back ends the level there.
            if (!visited_.insert(current).second) break;
            try {
                if (!walk_entry(current, depth, out, current)) break;
            } catch (const core::budget::BudgetExceeded&) {
                throw;
            } catch (const std::exception&) {
                // An entry that cannot be resolved ends its level; what came before stays.
                break;
            }
        }
        return out;
    }

private:
    // Appends the entry (unless its title is empty) and moves `next` on; false at the level's end.
    bool walk_entry(QPDFObjGen id, int depth, std::vector<PdfOutlineItem>& out, QPDFObjGen& next_id) {
        QPDFObjectHandle entry = pdf_.getObject(id);
        if (!entry.isDictionary()) return false;

        std::string title;
        if (QPDFObjectHandle t = entry.getKey("/Title"); t.isString()) title = pdf_text_string(t.getStringValue());

        std::optional<std::uint32_t> page;
        if (entry.hasKey("/Dest")) {
            page = destination_page(entry.getKey("/Dest"));
        } else if (entry.hasKey("/A")) {
            QPDFObjectHandle action = entry.getKey("/A");
            if (action.isDictionary() && action.hasKey("/D")) page = destination_page(action.getKey("/D"));
        }

        std::vector<PdfOutlineItem> children;
        if (QPDFObjectHandle child = entry.getKey("/First"); child.isIndirect()) {
            children = level(child.getObjGen(), depth + 1);
        }
        if (!title.empty()) out.push_back({std::move(title), page, std::move(children)});

        QPDFObjectHandle next = entry.getKey("/Next");
        if (!next.isIndirect()) return false;
        next_id = next.getObjGen();
        return true;
    }

    std::optional<std::uint32_t> destination_page(QPDFObjectHandle dest) {
        try {
            return page_of(std::move(dest));
        } catch (const core::budget::BudgetExceeded&) {
            throw;
        } catch (const std::exception&) {
            return std::nullopt;
        }
    }

    std::optional<std::uint32_t> page_of(QPDFObjectHandle dest) {
        // Named destinations (a name looked up in the catalog's Dests, a string in the Dests
        // name tree) are how many producers, LaTeX among them, write their outlines. (qpdf's
        // own outline helper is not used: it walks sibling chains without end on a cycle.)
        if (dest.isName()) {
            QPDFObjectHandle dests = pdf_.getRoot().getKey("/Dests");
            dest = dests.isDictionary() ? dests.getKey(dest.getName()) : QPDFObjectHandle::newNull();
        } else if (dest.isString()) {
            dest = named_destination(dest.getStringValue());
        }
        // A named destination's value may be a dictionary holding the array under D.
        if (dest.isDictionary() && dest.hasKey("/D")) dest = dest.getKey("/D");
        if (!dest.isArray() || dest.getArrayNItems() == 0) return std::nullopt;
        QPDFObjectHandle target = dest.getArrayItem(0);
        if (!target.isIndirect()) return std::nullopt;
        const auto found = page_numbers_.find(target.getObjGen());
        if (found == page_numbers_.end()) return std::nullopt;
        return found->second;
    }

    // The value of a string destination in the catalog's Dests name tree. The tree is read once,
    // at the first such destination, into a map (its first value for each name, in the order a
    // search of the tree meets them), so an outline of many entries does not walk it for each.
    QPDFObjectHandle named_destination(const std::string& key) {
        if (!named_) {
            named_.emplace();
            QPDFObjectHandle names = pdf_.getRoot().getKey("/Names");
            std::set<QPDFObjGen> seen;
            if (names.isDictionary()) index_name_tree(names.getKey("/Dests"), 0, seen);
        }
        const auto found = named_->find(key);
        return found == named_->end() ? QPDFObjectHandle::newNull() : found->second;
    }

    // Its nodes are visited once each and only so deep, so a tree whose kids lead back to
    // themselves ends; each name counts as a step and each one kept as an item of the read.
    void index_name_tree(QPDFObjectHandle node, int depth, std::set<QPDFObjGen>& seen) {
        if (!node.isDictionary() || depth > max_outline_depth) return;
        if (node.isIndirect() && !seen.insert(node.getObjGen()).second) return;
        QPDFObjectHandle names = node.getKey("/Names");
        if (names.isArray()) {
            const int n = names.getArrayNItems();
            for (int i = 0; i + 1 < n; i += 2) {
                budget_.work();
                QPDFObjectHandle name = names.getArrayItem(i);
                if (name.isString() && named_->try_emplace(name.getStringValue(), names.getArrayItem(i + 1)).second) {
                    budget_.keep();
                }
            }
        }
        QPDFObjectHandle kids = node.getKey("/Kids");
        if (kids.isArray()) {
            const int n = kids.getArrayNItems();
            for (int i = 0; i < n; ++i) index_name_tree(kids.getArrayItem(i), depth + 1, seen);
        }
    }

    QPDF& pdf_;
    core::budget::WorkBudget& budget_;
    std::optional<std::unordered_map<std::string, QPDFObjectHandle>> named_;
    std::map<QPDFObjGen, std::uint32_t> page_numbers_;
    std::uint32_t page_count_ = 0;
    std::set<QPDFObjGen> visited_;
};

PdfInfo read_info(const std::filesystem::path& path, core::budget::WorkBudget& budget, const LibraryBudgetScope& scope) {
    QPDF pdf;
    load(pdf, path, scope);
    OutlineWalk walk(pdf, budget);
    scope.check();
    PdfInfo info;
    info.page_count = walk.page_count();
    try {
        QPDFObjectHandle root = pdf.getRoot();
        QPDFObjectHandle outlines = root.isDictionary() ? root.getKey("/Outlines") : QPDFObjectHandle::newNull();
        if (outlines.isIndirect() && outlines.isDictionary()) {
            if (QPDFObjectHandle first = outlines.getKey("/First"); first.isIndirect()) {
                info.outline = walk.level(first.getObjGen(), 0);
            }
        }
    } catch (const core::budget::BudgetExceeded&) {
        throw;
    } catch (const std::exception&) {
        // A catalog or outline that cannot be resolved reads as no outline.
    }
    scope.check();
    return info;
}

}  // namespace

std::string pdf_text_string(std::string_view bytes) {
    const std::string raw(bytes);
    if (raw.size() >= 2 && static_cast<unsigned char>(raw[0]) == 0xFE && static_cast<unsigned char>(raw[1]) == 0xFF) {
        return QUtil::utf16_to_utf8(raw);
    }
    if (raw.compare(0, 3, "\xEF\xBB\xBF") == 0) return text::utf8_lossy(raw.substr(3));
    // Producers that ignore the standard write plain UTF-8; PDFDocEncoding text with bytes
    // above 0x7F is almost never valid UTF-8 by accident.
    if (text::is_valid_utf8(raw)) return raw;
    return QUtil::pdf_doc_to_utf8(raw);
}

std::uint32_t count_pages(const std::filesystem::path& path) {
    auto budget = core::budget::WorkBudget::for_file(path, "PDF");
    LibraryBudgetScope scope(budget);
    return scope.run([&] {
        QPDF pdf;
        load(pdf, path, scope);
        const auto count = static_cast<std::uint32_t>(all_pages(pdf, budget).size());
        scope.check();
        return count;
    });
}

PdfInfo read_pdf_info(const std::filesystem::path& path) {
    auto budget = core::budget::WorkBudget::for_file(path, "PDF");
    LibraryBudgetScope scope(budget);
    return scope.run([&] { return read_info(path, budget, scope); });
}

}  // namespace folioark::media::pdf
