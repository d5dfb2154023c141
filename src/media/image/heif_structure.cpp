/*
 * Works out, from the box structure of a HEIF or AVIF file and without decoding a sample, the size
 * of its primary picture and how much decoding that picture takes. A Reader first walks the meta
 * box and joins item types, properties, references and data locations into one map of items keyed
 * by id; the size and the plan are then computed from that map. The plan follows the primary
 * picture down through derived pictures to coded ones, adding up items and pixels against fixed
 * limits. Reads go through bounds-checked cursors and list walks are charged to the caller's work
 * budget, so a damaged or hostile file ends in an exception.
 */
#include "media/image/heif_structure.hpp"

#include "media/image/image_decoder.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace folioark::media::image {
// Named: the files of one folder are compiled as one unit.
namespace heif_boxes {
namespace {

using Bytes = std::span<const std::uint8_t>;

// Packs the four characters big-endian, as a type field reads through Cursor::u32: "meta" gives
// 0x6D657461. The detour through uint8_t keeps a character above 0x7F from being sign-extended
// over the others.
constexpr std::uint32_t fourcc(const char (&text)[5]) {
    return (std::uint32_t(std::uint8_t(text[0])) << 24) | (std::uint32_t(std::uint8_t(text[1])) << 16) |
           (std::uint32_t(std::uint8_t(text[2])) << 8) | std::uint32_t(std::uint8_t(text[3]));
}

// The code comes from the file, so bytes outside printable ASCII become '?' and the error text it
// ends up in stays displayable.
std::string fourcc_text(std::uint32_t code) {
    std::string out;
    for (int shift = 24; shift >= 0; shift -= 8) {
        const char c = static_cast<char>((code >> shift) & 0xFF);
        out += (c >= 0x20 && c < 0x7F) ? c : '?';
    }
    return out;
}

[[noreturn]] void damaged(std::string_view why) { throw DecodeError("HEIF file unreadable: " + std::string(why)); }

// Bounds-checked big-endian reads within [at, end).
struct Cursor {
    // The whole file, not the box: `at` and `end` are absolute offsets into it. Holds at <= end <=
    // bytes.size(), which `need` relies on.
    Bytes bytes;
    std::size_t at;
    std::size_t end;

    // Compares with what is left instead of adding to `at`: since at <= end the subtraction cannot
    // wrap, while at + n could for a huge n.
    void need(std::size_t n) const {
        if (n > end - at) damaged("a box ends before its fields");
    }
    // With n of 0 it returns 0 and moves nothing. The location table depends on this, as its field
    // widths come from the file and may be zero.
    std::uint64_t uint(std::size_t n) {
        need(n);
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < n; ++i) value = (value << 8) | bytes[at + i];
        at += n;
        return value;
    }
    std::uint32_t u8() { return static_cast<std::uint32_t>(uint(1)); }
    std::uint32_t u16() { return static_cast<std::uint32_t>(uint(2)); }
    std::uint32_t u32() { return static_cast<std::uint32_t>(uint(4)); }
    void skip(std::size_t n) {
        need(n);
        at += n;
    }
    // A full box's version; its flags in `flags`.
    std::uint32_t version_and_flags(std::uint32_t& flags) {
        const std::uint32_t word = u32();
        flags = word & 0xFFFFFF;
        return word >> 24;
    }
};

// A box's payload as absolute offsets into the file, `end` exclusive. A 24-byte box at offset 100
// with a plain 8-byte header has start 108 and end 124.
struct Box {
    std::uint32_t type = 0;
    std::size_t start = 0;  // of the payload
    std::size_t end = 0;
};

// The boxes between `start` and `end`, in order, a step of the budget each.
std::vector<Box> boxes_in(Bytes bytes, std::size_t start, std::size_t end, core::budget::WorkBudget& budget) {
    std::vector<Box> out;
    Cursor c{bytes, start, end};
    while (c.at < end) {
        const std::size_t box_start = c.at;
        std::uint64_t size = c.u32();
        const std::uint32_t type = c.u32();
        // A size of 1 means the real size follows the type as 64 bits; 0 means the box runs to the
        // end of its parent.
        if (size == 1) {
            size = c.uint(8);
        } else if (size == 0) {
            size = end - box_start;
        }
        // A uuid box has its 16-byte extended type after the size fields. It counts as header, so
        // the payload starts behind it.
        if (type == fourcc("uuid")) c.skip(16);
        const std::size_t header = c.at - box_start;
        // The lower bound makes each round advance by at least the header, so the loop ends even
        // on a declared size of 2. The upper bound is checked in 64 bits, before the cast to
        // size_t, and keeps children inside their parent.
        if (size < header || size > end - box_start) damaged("a box runs past its parent");
        out.push_back({type, c.at, box_start + static_cast<std::size_t>(size)});
        c.at = box_start + static_cast<std::size_t>(size);
        budget.work();
    }
    return out;
}

// Of several boxes of one type the first wins. The pointer goes into the caller's vector, so that
// vector must be kept in a variable for as long as the box is used.
const Box* first_of(const std::vector<Box>& boxes, std::uint32_t type) {
    for (const auto& b : boxes)
        if (b.type == type) return &b;
    return nullptr;
}

struct Extent {
    std::uint64_t offset = 0;
    std::uint64_t length = 0;  // 0: to the end of its source
};

// What the separate tables of the meta box say about one item, gathered under its id. It starts
// with the type alone; properties, references and locations fill in the rest, and what they leave
// out stays zero or empty.
struct Item {
    std::uint32_t type = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t rotation = 0;  // quarter turns
    bool alpha = false;          // an auxiliary picture holding alpha
    std::uint32_t construction = 0;
    std::vector<Extent> extents;
    std::vector<std::uint32_t> inputs;  // its dimg references, in order, repeats kept
    std::vector<std::uint32_t> alphas;  // the auxiliary alpha pictures that refer to it
};

// One entry of the property list, which several items may share. Only the fields that belong to
// its type are set.
struct Property {
    std::uint32_t type = 0;
    std::uint32_t width = 0, height = 0;
    std::uint32_t rotation = 0;
    bool alpha = false;
};

// An exact match against the general MPEG name for alpha and the HEVC one. Auxiliary pictures with
// another name, such as depth maps, are left out of the plan.
bool is_alpha_urn(std::string_view urn) {
    return urn == "urn:mpeg:mpegB:cicp:systems:auxiliary:alpha" || urn == "urn:mpeg:hevc:2015:auxid:1";
}

// `read` has to run once, before `size` or `plan`; a second run would meet its own items again and
// report duplicate ids. The bytes and the budget are borrowed and must outlive the reader.
class Reader {
public:
    Reader(Bytes bytes, core::budget::WorkBudget& budget) : bytes_(bytes), budget_(budget) {}

    void read() {
        // Walks the headers of all top-level boxes, stepping over their payloads. A file cut short
        // within its last box is refused here, even with its meta box intact.
        const auto top = boxes_in(bytes_, 0, bytes_.size(), budget_);
        const Box* meta = first_of(top, fourcc("meta"));
        if (!meta) damaged("no meta box");
        // meta is a full box: its children begin after four bytes of version and flags, so they
        // are listed from mc.at and not from the payload's start.
        Cursor mc{bytes_, meta->start, meta->end};
        std::uint32_t flags = 0;
        mc.version_and_flags(flags);
        const auto inside = boxes_in(bytes_, mc.at, meta->end, budget_);
        const Box* pitm = first_of(inside, fourcc("pitm"));
        const Box* iinf = first_of(inside, fourcc("iinf"));
        if (!pitm || !iinf) damaged("no primary item or item list");
        read_primary(*pitm);
        // The item list comes before the other tables, because each of them looks its ids up in
        // items_ and only adds to items already there.
        read_items(*iinf);
        // The remaining boxes are optional. Without them the items keep their defaults, and `plan`
        // refuses the picture if it needs what is missing, such as the size of a coded item.
        if (const Box* iprp = first_of(inside, fourcc("iprp"))) read_properties(*iprp);
        if (const Box* iref = first_of(inside, fourcc("iref"))) read_references(*iref);
        if (const Box* iloc = first_of(inside, fourcc("iloc"))) read_locations(*iloc);
        if (const Box* idat = first_of(inside, fourcc("idat"))) idat_ = *idat;
    }

    // An odd number of quarter turns swaps the sides: 4032 x 3024 with rotation 1 or 3 is reported
    // as 3024 x 4032, with rotation 2 unchanged.
    HeifSize size() {
        const Item& primary = item(primary_);
        return {primary.rotation % 2 ? primary.height : primary.width, primary.rotation % 2 ? primary.width : primary.height};
    }

    // Walks from the primary picture down to the coded items it is made of, with a stack of its
    // own instead of recursion. Items that are not reached, such as thumbnails or metadata, are
    // neither counted nor checked for their type.
    HeifPlan plan(std::uint64_t max_pixels) {
        const Item& primary = item(primary_);
        HeifPlan out;
        const HeifSize turned = size();
        out.width = turned.width;
        out.height = turned.height;
        out.has_alpha = !primary.alphas.empty();
        const std::uint64_t pixel_bound = 2 * max_pixels;
        struct Node {
            std::uint32_t id;
            // How often the item is decoded in all: the product of the repeat counts along the
            // path from the primary.
            std::uint64_t times;
            std::uint32_t depth;
            bool as_alpha;
        };
        std::vector<Node> stack{{primary_, 1, 0, false}};
        // Keeps decoded_pixels <= pixel_bound, so the subtraction cannot wrap. Dividing avoids the
        // overflow that times * pixels could have, and the test for zero guards the division.
        const auto add_pixels = [&](std::uint64_t times, std::uint64_t pixels) {
            // Compared before it is added: a declared size may be near 2^64.
            if (pixels != 0 && times > (pixel_bound - out.decoded_pixels) / pixels) {
                throw DecodeError("HEIF picture decodes more than " + std::to_string(pixel_bound) +
                                  " pixels over its items, past the limit of " + std::to_string(max_pixels) +
                                  " pixels a picture (and as many for its alpha)");
            }
            out.decoded_pixels += times * pixels;
        };
        while (!stack.empty()) {
            const Node node = stack.back();
            stack.pop_back();
            budget_.work();
            const Item& it = item(node.id);
            // The alpha of an alpha picture, or of its inputs, is not followed. This also ends the
            // walk where two auxiliary pictures refer to each other.
            if (!node.as_alpha) {
                for (const std::uint32_t alpha : it.alphas) stack.push_back({alpha, node.times, node.depth, true});
            }
            const bool derived = it.type == fourcc("grid") || it.type == fourcc("iovl") || it.type == fourcc("iden");
            if (derived) {
                // Besides bounding honest nesting, this stops cycles: a grid that lists itself as
                // a tile comes back one level deeper each time until it is refused here.
                if (node.depth >= heif_max_derivation_depth) {
                    throw DecodeError("HEIF picture derived from derived pictures more than " +
                                      std::to_string(heif_max_derivation_depth) + " deep");
                }
                if (it.inputs.empty()) damaged("a derived picture has no inputs");
                // A derived picture costs its own canvas on top of its inputs, which are added
                // when their nodes are taken from the stack.
                add_pixels(node.times, canvas_pixels(it));
                // Each distinct input once, as often as it is referred to.
                std::unordered_map<std::uint32_t, std::uint64_t> counts;
                std::vector<std::uint32_t> order;
                // Repeats become a multiplier instead of more nodes: a grid of 6 cells that all
                // name one tile pushes a single node with times 6. Pushed one by one, repeats in
                // nested grids would multiply the walk itself.
                for (const std::uint32_t input : it.inputs) {
                    if (counts[input]++ == 0) order.push_back(input);
                }
                for (const std::uint32_t input : order) {
                    const std::uint64_t times = node.times * counts[input];
                    // Checked at each level, so `times` is at most heif_max_items when the next
                    // level multiplies it, and the product stays far from overflowing.
                    if (times > heif_max_items) too_many();
                    stack.push_back({input, times, node.depth + 1, node.as_alpha});
                }
                continue;
            }
            if (it.type != fourcc("av01") && it.type != fourcc("hvc1")) {
                throw DecodeError("HEIF item of type '" + fourcc_text(it.type) + "' not accepted");
            }
            if (it.width == 0 || it.height == 0) damaged("a coded item has no size");
            out.coded_decodes += node.times;
            if (out.coded_decodes > heif_max_items) too_many();
            add_pixels(node.times, std::uint64_t{it.width} * it.height);
            // Only the largest item uses sides rounded up to multiples of 64; the pixel total
            // takes them as declared. An item of 1000 x 700 adds 700,000 pixels to the total, but
            // counts as 1024 x 704 = 720,896 here.
            const auto whole = [](std::uint64_t side) { return (side + 63) / 64 * 64; };
            out.largest_item_pixels = std::max(out.largest_item_pixels, whole(it.width) * whole(it.height));
        }
        return out;
    }

private:
    [[noreturn]] static void too_many() {
        throw DecodeError("HEIF picture decodes more than " + std::to_string(heif_max_items) + " items");
    }

    // Throws instead of inserting, so an id from the file never creates an item. The reference
    // stays valid during the plan, as the map no longer changes once the file is read.
    Item& item(std::uint32_t id) {
        const auto found = items_.find(id);
        if (found == items_.end()) damaged("a reference to an item that is not there");
        return found->second;
    }

    void read_primary(const Box& pitm) {
        Cursor c{bytes_, pitm.start, pitm.end};
        std::uint32_t flags = 0;
        // Version 0 stores the id in 16 bits, later versions in 32. Whether such an item exists is
        // found out on the first lookup.
        primary_ = c.version_and_flags(flags) == 0 ? c.u16() : c.u32();
    }

    void read_items(const Box& iinf) {
        Cursor c{bytes_, iinf.start, iinf.end};
        std::uint32_t flags = 0;
        const std::uint32_t version = c.version_and_flags(flags);
        // Steps over the declared entry count, 2 or 4 bytes by version. The entries are counted
        // from the boxes actually present, so a false count has no effect.
        c.skip(version == 0 ? 2 : 4);
        const auto entries = boxes_in(bytes_, c.at, iinf.end, budget_);
        if (entries.size() > heif_max_file_items) {
            throw DecodeError("HEIF file of " + std::to_string(entries.size()) + " items, more than " +
                              std::to_string(heif_max_file_items));
        }
        for (const Box& infe : entries) {
            if (infe.type != fourcc("infe")) continue;
            Cursor e{bytes_, infe.start, infe.end};
            const std::uint32_t v = e.version_and_flags(flags);
            // Before version 2 an entry names no item type: no picture.
            if (v < 2) continue;
            const std::uint32_t id = v == 2 ? e.u16() : e.u32();
            // The item's protection index, which is not used; the type follows it.
            e.skip(2);
            const std::uint32_t type = e.u32();
            Item entry;
            entry.type = type;
            // A second entry for an id is refused rather than ignored, since the later tables
            // could not tell which of the two they describe.
            if (!items_.emplace(id, std::move(entry)).second) damaged("two items of one id");
            budget_.keep();
        }
    }

    void read_properties(const Box& iprp) {
        const auto inside = boxes_in(bytes_, iprp.start, iprp.end, budget_);
        std::vector<Property> properties;
        if (const Box* ipco = first_of(inside, fourcc("ipco"))) {
            for (const Box& p : boxes_in(bytes_, ipco->start, ipco->end, budget_)) {
                Property prop;
                prop.type = p.type;
                Cursor c{bytes_, p.start, p.end};
                std::uint32_t flags = 0;
                if (p.type == fourcc("ispe")) {
                    c.version_and_flags(flags);
                    prop.width = c.u32();
                    prop.height = c.u32();
                } else if (p.type == fourcc("irot")) {
                    // The low two bits are the number of quarter turns, 0 to 3.
                    prop.rotation = c.u8() & 3;
                } else if (p.type == fourcc("auxC")) {
                    c.version_and_flags(flags);
                    const auto text = bytes_.subspan(c.at, p.end - c.at);
                    // The name ends at a zero byte. If there is none, `find` stops at the end of
                    // the box, so the view never reaches past it.
                    const auto stop = std::find(text.begin(), text.end(), 0);
                    prop.alpha = is_alpha_urn(std::string_view(reinterpret_cast<const char*>(text.data()),
                                                               static_cast<std::size_t>(stop - text.begin())));
                }
                // Properties of types not handled here are stored too: items name properties by
                // position, and leaving one out would shift all those after it.
                properties.push_back(prop);
                budget_.keep();
            }
        }
        for (const Box& ipma : inside) {
            if (ipma.type != fourcc("ipma")) continue;
            Cursor c{bytes_, ipma.start, ipma.end};
            std::uint32_t flags = 0;
            const std::uint32_t version = c.version_and_flags(flags);
            const std::uint32_t entries = c.u32();
            // The count is the file's claim and nothing is allocated from it. If it is too high,
            // the cursor runs out of box and throws.
            for (std::uint32_t i = 0; i < entries; ++i) {
                const std::uint32_t id = version < 1 ? c.u16() : c.u32();
                const std::uint32_t associations = c.u8();
                const auto found = items_.find(id);
                for (std::uint32_t a = 0; a < associations; ++a) {
                    // The top bit marks a property as essential and is masked off; flag bit 0
                    // chooses 15-bit or 7-bit indexes. The byte 0x83 names property 3.
                    const std::uint32_t index = (flags & 1) ? (c.u16() & 0x7FFF) : (c.u8() & 0x7F);
                    budget_.work();
                    // Tested after the index is read, so that the cursor stays in step for the
                    // entries that follow. Index 0 stands for no property, and the others count
                    // from 1, hence the index - 1 below.
                    if (index == 0 || found == items_.end()) continue;
                    if (index > properties.size()) damaged("an item names a property that is not there");
                    const Property& p = properties[index - 1];
                    Item& it = found->second;
                    if (p.type == fourcc("ispe")) {
                        it.width = p.width;
                        it.height = p.height;
                    } else if (p.type == fourcc("irot")) {
                        it.rotation = p.rotation;
                    } else if (p.type == fourcc("auxC")) {
                        it.alpha = it.alpha || p.alpha;
                    }
                }
            }
        }
    }

    void read_references(const Box& iref) {
        Cursor c{bytes_, iref.start, iref.end};
        std::uint32_t flags = 0;
        const std::size_t id_size = c.version_and_flags(flags) == 0 ? 2 : 4;
        std::vector<std::pair<std::uint32_t, std::uint32_t>> auxiliaries;  // (auxiliary, to)
        for (const Box& ref : boxes_in(bytes_, c.at, iref.end, budget_)) {
            Cursor r{bytes_, ref.start, ref.end};
            const auto from = static_cast<std::uint32_t>(r.uint(id_size));
            const std::uint32_t count = r.u16();
            // Checks the whole list at once, so the budget is charged only for ids the box really
            // has room for.
            r.need(count * id_size);
            budget_.keep(count);
            for (std::uint32_t i = 0; i < count; ++i) {
                const auto to = static_cast<std::uint32_t>(r.uint(id_size));
                if (ref.type == fourcc("dimg")) {
                    // An unknown source item throws at once. An unknown target is noticed only if
                    // the plan reaches it.
                    item(from).inputs.push_back(to);
                } else if (ref.type == fourcc("auxl")) {
                    auxiliaries.emplace_back(from, to);
                }
            }
        }
        // Properties are read first: whether an auxiliary holds alpha is known.
        for (const auto& [auxiliary, to] : auxiliaries) {
            const auto a = items_.find(auxiliary);
            const auto t = items_.find(to);
            // An auxiliary reference with an unknown end is passed over, unlike an unknown dimg
            // source: the picture then simply counts without that alpha.
            if (a != items_.end() && t != items_.end() && a->second.alpha) t->second.alphas.push_back(auxiliary);
        }
    }

    void read_locations(const Box& iloc) {
        Cursor c{bytes_, iloc.start, iloc.end};
        std::uint32_t flags = 0;
        const std::uint32_t version = c.version_and_flags(flags);
        const std::uint32_t sizes = c.u8();
        const std::uint32_t more = c.u8();
        // Each width is a nibble giving a number of bytes: `sizes` of 0x44 means 4-byte offsets
        // and 4-byte lengths. A width of 0 leaves the field out and it reads as 0, which for a
        // length means to the end of the source.
        const std::size_t offset_size = sizes >> 4, length_size = sizes & 15, base_size = more >> 4;
        const std::size_t index_size = version >= 1 ? (more & 15) : 0;
        const std::uint32_t count = version < 2 ? c.u16() : c.u32();
        for (std::uint32_t i = 0; i < count; ++i) {
            const std::uint32_t id = version < 2 ? c.u16() : c.u32();
            const std::uint32_t construction = version >= 1 ? (c.u16() & 15) : 0;
            // The data reference index, read past and not used.
            c.skip(2);
            const std::uint64_t base = c.uint(base_size);
            const std::uint32_t extents = c.u16();
            std::vector<Extent> list;
            for (std::uint32_t e = 0; e < extents; ++e) {
                c.skip(index_size);
                const std::uint64_t offset = c.uint(offset_size);
                const std::uint64_t length = c.uint(length_size);
                list.push_back({base + offset, length});
                budget_.keep();
            }
            // Entries for unknown ids are still read in full above, as their length is known only
            // by reading them. A later entry for the same id replaces the earlier one, extents and
            // construction together.
            if (const auto found = items_.find(id); found != items_.end()) {
                found->second.construction = construction;
                found->second.extents = std::move(list);
            }
        }
    }

    // The first `n` bytes of an item's data.
    std::vector<std::uint8_t> data_of(const Item& it, std::size_t n) const {
        Bytes source = bytes_;
        if (it.construction == 1) {
            if (!idat_) damaged("an item in the item data box, which is not there");
            // With construction 1, offsets count from the start of the idat payload; with 0, from
            // the start of the file.
            source = bytes_.subspan(idat_->start, idat_->end - idat_->start);
        } else if (it.construction != 0) {
            damaged("an item's data is made from other items");
        }
        std::vector<std::uint8_t> out;
        for (const Extent& e : it.extents) {
            if (out.size() >= n) break;
            if (e.offset > source.size()) damaged("an item's data lies past the end of the file");
            const std::uint64_t left = source.size() - e.offset;
            // A length past the end of the source is clipped, not refused; the check after the
            // loop catches it if too few bytes were gathered.
            const std::uint64_t length = e.length == 0 ? left : std::min(e.length, left);
            // Takes no more than is still wanted: for n = 8 and two extents of 6 bytes, 6 come
            // from the first and 2 from the second.
            const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(length, n - out.size()));
            out.insert(out.end(), source.begin() + static_cast<std::ptrdiff_t>(e.offset),
                       source.begin() + static_cast<std::ptrdiff_t>(e.offset + take));
        }
        if (out.size() < n) damaged("a derived picture's description is cut short");
        return out;
    }

    // The pixels of the canvas a derivation fills, checked against its inputs.
    std::uint64_t canvas_pixels(const Item& it) const {
        if (it.type == fourcc("iden")) {
            if (it.inputs.size() != 1) damaged("an identity derivation of other than one picture");
            // An identity derivation has no description of its own to read, so its declared size
            // serves as the canvas.
            return std::uint64_t{it.width} * it.height;
        }
        const bool grid = it.type == fourcc("grid");
        // Version and flags, then (a grid) its rows and columns, or (an overlay) its fill colour.
        const std::vector<std::uint8_t> head = data_of(it, 2);
        const std::size_t field = (head[1] & 1) ? 4 : 2;
        const std::size_t before = grid ? 4 : 2 + 8;
        const std::vector<std::uint8_t> data = data_of(it, before + 2 * field);
        Cursor c{std::span(data), 2, data.size()};
        if (grid) {
            // Rows and columns are stored less one: bytes 1 and 2 mean 2 rows of 3 columns, which
            // calls for exactly 6 inputs, repeats included.
            const std::uint32_t rows = c.u8() + 1;
            const std::uint32_t columns = c.u8() + 1;
            if (std::uint64_t{rows} * columns != it.inputs.size()) damaged("a grid whose cells are not its tiles");
        } else {
            c.skip(8);
        }
        const std::uint64_t width = c.uint(field);
        const std::uint64_t height = c.uint(field);
        // Both fields are at most 32 bits wide, so the product fits 64 bits. It may still be
        // enormous, and add_pixels holds it to the limit.
        return width * height;
    }

    Bytes bytes_;
    core::budget::WorkBudget& budget_;
    std::uint32_t primary_ = 0;
    std::unordered_map<std::uint32_t, Item> items_;
    std::optional<Box> idat_;
};

}  // namespace
}  // namespace heif_boxes

HeifPlan read_heif_plan(std::span<const std::uint8_t> bytes, std::uint64_t max_pixels, core::budget::WorkBudget& budget) {
    heif_boxes::Reader reader(bytes, budget);
    reader.read();
    return reader.plan(max_pixels);
}

// Applies neither the pixel limit nor the check of item types, so it also gives a size for
// pictures that read_heif_plan refuses. A primary picture without a declared size comes back as 0
// x 0.
HeifSize read_heif_size(std::span<const std::uint8_t> bytes, core::budget::WorkBudget& budget) {
    heif_boxes::Reader reader(bytes, budget);
    reader.read();
    return reader.size();
}

}  // namespace folioark::media::image
