/*
 * Reads a FictionBook file, plain or gzip-compressed, into a metadata record or a decoded cover
 * picture. Both class methods take the same path: read_text loads the file, text_from_bytes
 * unpacks it if needed and checks the UTF-8, and the matching function parses the text and
 * searches the tree. Each call starts from the file again with its own budget, which unpacking,
 * parsing and picture decoding share. Input that cannot be read, unpacked or parsed is thrown as
 * MediaError, while a missing or undecodable cover gives an empty result.
 */
#include "media/processor/fb2_processor.hpp"
#include "media/processor/shown_path.hpp"

#include "media/processor/name_list.hpp"
#include "media/processor/text_numbers.hpp"
#include "media/xml/xml_document.hpp"
#include "platform/log/log.hpp"
#include "platform/text/unicode.hpp"
#include "platform/text/utf8.hpp"

#include <zlib.h>

#include <array>
#include <cerrno>
#include <fstream>
#include <system_error>

namespace folioark::media::processor {

namespace {

constexpr std::string_view kFb2ProcessorTarget = "folioark_media::processor::fb2";
// Measured in bytes, so a Cyrillic genre, at two bytes a letter in UTF-8, reaches the limit after
// 50 letters. Longer entries are dropped, not cut.
constexpr std::size_t longest_category = 100;

std::string gunzip(std::string_view data, core::budget::WorkBudget& budget) {
    // Zeroing matters: null allocator fields tell zlib to use its default ones.
    z_stream zs{};
    // Adding 16 to the window bits makes zlib expect a gzip header and trailer instead of its own
    // wrapper.
    if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) throw std::runtime_error("cannot start gzip decoder");
    // Declared only after the initialisation succeeded, so inflateEnd runs on every later way out,
    // including the throws inside the loop and those from the budget.
    struct End {
        z_stream* z;
        ~End() { inflateEnd(z); }
    } end{&zs};
    // zlib declares next_in as non-const in its usual build but does not write to the input, which
    // is why the const_cast is acceptable.
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = static_cast<uInt>(data.size());
    std::string out;
    std::array<char, 65536> chunk;
    for (;;) {
        zs.next_out = reinterpret_cast<Bytef*>(chunk.data());
        zs.avail_out = chunk.size();
        int ret = inflate(&zs, Z_NO_FLUSH);
        // Worked out before ret is examined, because the call that reports the end of the stream
        // can also deliver the last bytes. With 5536 bytes of the chunk left free, 60000 were
        // produced.
        const std::size_t produced = chunk.size() - zs.avail_out;
        // The size a gzip trailer declares is not trusted: the output is counted as it comes.
        if (out.size() + produced > fb2::max_gzip_output) {
            throw std::runtime_error("decompressed data larger than " + std::to_string(fb2::max_gzip_output) + " bytes");
        }
        budget.inflate(produced);
        out.append(chunk.data(), produced);
        if (ret == Z_STREAM_END) return out;
        // Z_BUF_ERROR means that no progress was possible. With no input left the file is cut
        // short, and an empty .gz file ends here too; without this test the loop would never
        // finish.
        if (ret == Z_BUF_ERROR && zs.avail_in == 0) throw std::runtime_error("unexpected end of file");
        if (ret != Z_OK && ret != Z_BUF_ERROR) throw std::runtime_error(zs.msg ? zs.msg : "corrupt deflate stream");
    }
}

// Gives the first element of that name whose text is not blank, so an empty one does not hide a
// filled one after it. The search uses the same walk that find_element uses to get from the
// document to title-info, so it is not limited to direct children.
std::optional<std::string> child_text(const pugi::xml_node& element, std::string_view name) {
    std::optional<std::string> found;
    xml::for_each_element(element, [&](const pugi::xml_node& node) {
        if (found || xml::local_name(node) != name) return;
        auto text = xml::first_child_text(node);
        if (!text) return;
        std::string_view trimmed = text::trim(*text);
        if (!trimmed.empty()) found = std::string(trimmed);
    });
    return found;
}

pugi::xml_node find_element(const pugi::xml_node& root, std::string_view name) {
    pugi::xml_node found;
    xml::for_each_element(root, [&](const pugi::xml_node& node) {
        if (!found && xml::local_name(node) == name) found = node;
    });
    return found;
}

// Joins the text of a whole subtree, where child_text takes only an element's first text.
// "<p>One</p><p>two <b>three</b></p>" becomes "One two three"; white space inside a piece stays as
// it is.
std::string collect_text(const pugi::xml_node& element) {
    std::string out;
    pugi::xml_node node = element.first_child();
    // Text nodes of the subtree in document order, each trimmed, one space between pieces.
    std::vector<pugi::xml_node> stack;
    // Depth-first walk without recursion, so deep nesting does not use up the call stack. It goes
    // to the first child if there is one, otherwise climbs until some ancestor has a next sibling.
    while (node) {
        if (xml::is_text(node)) {
            std::string_view piece = text::trim(node.value());
            if (!piece.empty()) {
                if (!out.empty()) out += ' ';
                out.append(piece);
            }
        }
        if (node.first_child()) {
            node = node.first_child();
            continue;
        }
        while (node && node != element && !node.next_sibling()) node = node.parent();
        // Climbing back to the starting element means the subtree is finished; going on to its
        // sibling would pull in text from outside it.
        if (!node || node == element) break;
        node = node.next_sibling();
    }
    return out;
}

std::unique_ptr<pugi::xml_document> parse_fb2(std::string_view text, core::budget::WorkBudget& budget) {
    try {
        return xml::parse(text, budget);
    } catch (const xml::ParseError& e) {
        throw MediaError::parse(std::string("Invalid FB2 XML: ") + e.what());
    }
}

void read_title_info(const pugi::xml_node& info, ExtractedMetadata& m) {
    m.title = child_text(info, "book-title");
    // Only direct children are considered, and a blank annotation is passed over in favour of a
    // later one.
    for (pugi::xml_node child : info.children()) {
        if (child.type() != pugi::node_element || xml::local_name(child) != "annotation") continue;
        std::string text(text::trim(collect_text(child)));
        if (!text.empty()) {
            m.description = std::move(text);
            break;
        }
    }
    m.language = child_text(info, "lang");
    NameList authors;
    for (pugi::xml_node child : info.children()) {
        if (authors.full()) break;
        if (child.type() != pugi::node_element || xml::local_name(child) != "author") continue;
        std::string name;
        // The parts are joined in this fixed order whatever their order in the file, and missing
        // ones leave no double space: first-name "Jane" and last-name "Doe" give "Jane Doe". The
        // nickname counts only when all three are absent or blank.
        for (std::string_view part : {"first-name", "middle-name", "last-name"}) {
            if (auto text = child_text(child, part)) {
                if (!name.empty()) name += ' ';
                name += *text;
            }
        }
        if (name.empty()) {
            if (auto nickname = child_text(child, "nickname")) name = *nickname;
        }
        if (!name.empty()) authors.add(name);
    }
    m.authors = authors.take();
    // Genres and keywords make one list.
    NameList categories;
    for (pugi::xml_node child : info.children()) {
        if (categories.full()) break;
        if (child.type() != pugi::node_element || xml::local_name(child) != "genre") continue;
        auto text = xml::first_child_text(child);
        if (!text) continue;
        std::string_view genre = text::trim(*text);
        if (!genre.empty() && genre.size() <= longest_category) categories.add(genre);
    }
    if (auto keywords = child_text(info, "keywords")) {
        std::string_view rest = *keywords;
        // Splits on either separator, so "war, sea;ships" gives "war", "sea" and "ships"; blank
        // pieces between two separators are skipped.
        while (!categories.full()) {
            auto sep = rest.find_first_of(",;");
            std::string_view piece = text::trim(rest.substr(0, sep));
            if (!piece.empty() && piece.size() <= longest_category) categories.add(piece);
            // Must come before remove_prefix: for the last piece sep is npos, and npos + 1 wraps
            // to 0, so the same piece would be read again on each round.
            if (sep == std::string_view::npos) break;
            rest.remove_prefix(sep + 1);
        }
    }
    m.categories = categories.take();
    m.published_date = child_text(info, "date");
    for (pugi::xml_node child : info.children()) {
        if (child.type() != pugi::node_element || xml::local_name(child) != "sequence") continue;
        if (pugi::xml_attribute name = xml::attribute(child, "name")) {
            std::string_view series = text::trim(name.value());
            if (!series.empty()) m.series_name = std::string(series);
        }
        if (pugi::xml_attribute number = xml::attribute(child, "number")) {
            m.series_number = parse_f64(text::trim(number.value()));
        }
        // Only the first sequence element is used, even if it lacks a name or a number.
        break;
    }
}

void read_publish_info(const pugi::xml_node& info, ExtractedMetadata& m) {
    m.publisher = child_text(info, "publisher");
    if (auto isbn = child_text(info, "isbn")) {
        std::string digits;
        // Hyphens and spaces go before the length decides the field: "978-1-23-456789-7" becomes
        // 9781234567897, which has 13 digits and goes to isbn_13.
        for (char c : *isbn) {
            if (c >= '0' && c <= '9') digits += c;
        }
        if (digits.size() == 10) m.isbn_10 = digits;
        else if (digits.size() == 13 && digits.starts_with("978")) m.isbn_13 = digits;
    }
    // Relies on read_title_info having run first: the publishing year only fills in when the title
    // block gave no date.
    if (!m.published_date) m.published_date = child_text(info, "year");
}

}  // namespace

namespace fb2 {

std::string read_text(const std::filesystem::path& path, core::budget::WorkBudget& budget) {
    std::string extension;
    const std::string name = path.filename().string();
    // Only the last extension counts, in any letter case, so "Book.FB2.GZ" gives "gz". A dot in
    // first place starts a hidden file's name and is not taken as an extension.
    if (auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) {
        extension = text::to_lower(std::string_view(name).substr(dot + 1));
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) throw MediaError::io(std::error_code(errno, std::generic_category()).message());
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw MediaError::io(std::error_code(errno, std::generic_category()).message());

    return text_from_bytes(std::move(data), extension == "gz", budget);
}

std::string text_from_bytes(std::string data, bool gz_extension, core::budget::WorkBudget& budget) {
    // The casts are needed because 0x8B is negative where char is signed and would then never
    // compare equal. The size test keeps short data from being indexed past its end.
    const bool gzip_magic = data.size() >= 2 && static_cast<unsigned char>(data[0]) == 0x1F &&
                            static_cast<unsigned char>(data[1]) == 0x8B;
    // Either sign is enough. Compressed data under a plain name is still unpacked, while a file
    // named .gz that holds no gzip data fails instead of being read as plain text.
    if (gz_extension || gzip_magic) {
        std::string text;
        try {
            text = gunzip(data, budget);
        } catch (const std::runtime_error& e) {
            throw MediaError::parse(std::string("Failed to decompress gzip FB2: ") + e.what());
        }
        if (auto error = text::utf8_error(text)) throw MediaError::parse("Failed to decompress gzip FB2: " + *error);
        return text;
    }
    if (auto error = text::utf8_error(data)) throw MediaError::parse("Invalid UTF-8 in FB2: " + *error);
    return data;
}

ExtractedMetadata metadata_from_text(std::string_view text, const std::filesystem::path& path, core::budget::WorkBudget& budget) {
    auto doc = parse_fb2(text, budget);
    ExtractedMetadata m;
    // Title block before publishing block, as the latter looks at the date already found. Either
    // may be missing, and its fields then stay unset.
    if (pugi::xml_node info = find_element(*doc, "title-info")) read_title_info(info, m);
    if (pugi::xml_node info = find_element(*doc, "publish-info")) read_publish_info(info, m);
    if (!m.title) m.title = file_stem(path);
    // "und" is the ISO 639 code for an undetermined language, so it is stored as no language at
    // all.
    if (m.language && m.language->size() == 3 && iequals_ascii(*m.language, "und")) m.language.reset();
    return m;
}

std::optional<DecodedImage> cover_from_text(std::string_view text, const std::filesystem::path& path, core::budget::WorkBudget& budget) {
    auto doc = parse_fb2(text, budget);
    std::optional<std::string> reference;
    xml::for_each_element(*doc, [&](const pugi::xml_node& coverpage) {
        if (reference || xml::local_name(coverpage) != "coverpage") return;
        xml::for_each_element(coverpage, [&](const pugi::xml_node& image) {
            if (reference || xml::local_name(image) != "image") return;
            // Files bind the XLink namespace to different prefixes, such as l:href or xlink:href,
            // so the attribute is matched without regard to its namespace. A value of "#cover.jpg"
            // is stored as "cover.jpg" to compare equal with a binary's id.
            if (pugi::xml_attribute href = xml::attribute_any_ns(image, "href")) {
                std::string_view ref = href.value();
                if (ref.starts_with("#")) ref.remove_prefix(1);
                reference = std::string(ref);
            }
        });
    });
    std::optional<std::string> payload;
    xml::for_each_element(*doc, [&](const pugi::xml_node& binary) {
        if (payload || xml::local_name(binary) != "binary") return;
        pugi::xml_attribute id = xml::attribute(binary, "id");
        const std::string_view id_text = id ? id.value() : "";
        bool matches = false;
        // The guess by id and content type applies only when the book gives no reference. A
        // reference that matches no binary ends without a cover.
        if (reference) {
            matches = id_text == *reference;
        } else {
            pugi::xml_attribute type = xml::attribute(binary, "content-type");
            matches = text::to_lower(id_text).find("cover") != std::string::npos && type &&
                      std::string_view(type.value()).starts_with("image/");
        }
        if (matches) payload = xml::first_child_text(binary);
    });
    if (!payload) return std::nullopt;
    const std::vector<std::uint8_t> bytes = decode_base64(*payload);
    // decode_base64 reports no errors, so damaged data shows up here as a picture that cannot be
    // decoded. That, like running out of budget while decoding, costs only the cover and leaves a
    // log line.
    try {
        return image::decode(bytes, budget, image::cover_limits());
    } catch (const image::DecodeError& e) {
        log::warn(kFb2ProcessorTarget, "Failed to decode FB2 cover image", {{"path", processor::shown_path(path)}, {"error", e.what()}});
        return std::nullopt;
    } catch (const core::budget::BudgetExceeded& e) {
        log::warn(kFb2ProcessorTarget, "Failed to decode FB2 cover image", {{"path", path.string()}, {"error", e.what()}});
        return std::nullopt;
    }
}

std::vector<std::uint8_t> decode_base64(std::string_view text) {
    // Embedded pictures are usually wrapped over many lines. The breaks must go first, because the
    // loop below forms its groups of four by position.
    const std::string compact = text::remove_white_space(text);
    const auto value_of = [](unsigned char c) -> int {
        if (c >= 'A' && c <= 'Z') return c - 'A';
        if (c >= 'a' && c <= 'z') return c - 'a' + 26;
        if (c >= '0' && c <= '9') return c - '0' + 52;
        if (c == '+') return 62;
        if (c == '/') return 63;
        return -1;
    };
    std::vector<std::uint8_t> out;
    // Upper bound: three bytes for each full group and three more for a partial one at the end.
    out.reserve(compact.size() / 4 * 3 + 3);
    for (std::size_t start = 0; start < compact.size(); start += 4) {
        std::array<std::uint32_t, 4> v{};
        std::size_t k = 0;
        for (std::size_t i = start; i < std::min(start + 4, compact.size()); ++i) {
            int value = value_of(static_cast<unsigned char>(compact[i]));
            // Padding and other characters outside the alphabet have the value -1 and do not
            // advance k, so k counts the usable digits of the group.
            if (value >= 0) v[k++] = static_cast<std::uint32_t>(value);
        }
        // Each byte needs bits from two digits, so k digits yield k - 1 bytes. "TWE=" gives 19, 22
        // and 4, hence 77 and 97, the text "Ma"; the narrowing cast discards the high bits left by
        // the shift.
        if (k >= 2) out.push_back(static_cast<std::uint8_t>((v[0] << 2) | (v[1] >> 4)));
        if (k >= 3) out.push_back(static_cast<std::uint8_t>((v[1] << 4) | (v[2] >> 2)));
        if (k >= 4) out.push_back(static_cast<std::uint8_t>((v[2] << 6) | v[3]));
    }
    return out;
}

}  // namespace fb2

ExtractedMetadata Fb2Processor::extract_metadata(const std::filesystem::path& path) const {
    auto budget = core::budget::WorkBudget::for_file(path, "FB2");
    // Reading happens inside the lambda because unpacking already draws on the budget. The
    // temporary text lives until the outer call returns, so passing it on as a view is valid.
    return within_budget([&] { return fb2::metadata_from_text(fb2::read_text(path, budget), path, budget); });
}

std::optional<DecodedImage> Fb2Processor::extract_cover(const std::filesystem::path& path) const {
    auto budget = core::budget::WorkBudget::for_file(path, "FB2");
    return within_budget([&] { return fb2::cover_from_text(fb2::read_text(path, budget), path, budget); });
}

}  // namespace folioark::media::processor
