/*
 * Reads a file into one string, in chunks of 64 KiB on the blocking pool, and gives either its
 * bytes or an error text.
 */
#include "service/mail/book_file_bytes.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>

namespace folioark::service::mail {

runtime::Task<std::variant<std::string, std::string>> read_whole_file(std::filesystem::path path) {
    auto job = [&path]() -> std::variant<std::string, std::string> {
        std::ifstream in(path, std::ios::binary);
        // Both alternatives are std::string, so the index alone tells bytes (0) from an error (1).
        if (!in) return std::variant<std::string, std::string>(std::in_place_index<1>, std::strerror(errno));
        std::string bytes;
        std::error_code ec;
        const auto size = std::filesystem::file_size(path, ec);
        // The size only saves reallocations; the loop reads to the end whatever it says.
        if (!ec) bytes.reserve(size);
        char buffer[1 << 16];
        while (in.read(buffer, sizeof buffer) || in.gcount() > 0) bytes.append(buffer, static_cast<std::size_t>(in.gcount()));
        if (in.bad()) return std::variant<std::string, std::string>(std::in_place_index<1>, "read error");
        return std::variant<std::string, std::string>(std::in_place_index<0>, std::move(bytes));
    };
    co_return co_await runtime::blocking(std::move(job));
}

}  // namespace folioark::service::mail
