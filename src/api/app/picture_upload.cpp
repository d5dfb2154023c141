/*
 * Carries an uploaded picture through its spool file: `spool_picture` writes it, then either
 * `decode_spooled_picture` or `discard_spooled_picture` takes the file over and removes it.
 */
#include "api/app/picture_upload.hpp"

#include "api/app/app_state.hpp"
#include "service/covers/cover_download.hpp"

#include <exception>
#include <utility>

namespace folioark::api {

runtime::Task<service::ingest::SpooledFile> spool_picture(const http::Request& req, const Caller& caller,
                                                          http::MultipartField& field) {
    const AppState& state = app_state(req);
    const auto limit = co_await service::covers::max_upload_bytes(state.db);
    auto place = co_await answer_file_place(req, caller);
    auto spooling = service::ingest::spool_multipart_field(field, state.config.cache_dir(), limit, std::move(place));
    co_return co_await std::move(spooling);
}

runtime::Task<media::image::DecodedImage> decode_spooled_picture(service::ingest::SpooledFile spooled,
                                                                 runtime::FileWorkFor requester) {
    // Empty until the decode succeeds, since the image is made inside the try block but returned
    // after it.
    std::optional<media::image::DecodedImage> decoded;
    std::exception_ptr failure;
    try {
        decoded.emplace(co_await service::covers::decode_untrusted_file(spooled.path, std::move(requester)));
    } catch (...) {
        // C++ allows no co_await in a catch block, so the failure is kept, the file removed below,
        // and the exception thrown again only then.
        failure = std::current_exception();
    }
    auto removal = service::ingest::remove_spool_file(std::move(spooled.path));
    co_await std::move(removal);
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*decoded);
}

runtime::Task<void> discard_spooled_picture(std::optional<service::ingest::SpooledFile> spooled) {
    // An empty optional means no file was spooled, so there is nothing to remove.
    if (!spooled) co_return;
    auto removal = service::ingest::remove_spool_file(std::move(spooled->path));
    co_await std::move(removal);
}

}  // namespace folioark::api
