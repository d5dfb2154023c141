#pragma once
// A picture uploaded in a form (a book's cover, one cover for many books, an author's photo) is
// spooled to disk as it arrives, as a book upload is: the spool file holds one of its caller's
// answer files from before it is made until the picture is decoded, and the bytes are read back
// into memory only on the file-work thread that decodes them, once the picture's place of the
// image gate is taken. So however many such uploads one caller sends at once, what they hold
// is disk within that caller's share of open files, and no more pictures' bytes are in memory
// than there are decode places.

#include "api/app/route.hpp"
#include "media/image/image_decoder.hpp"
#include "platform/runtime/file_work.hpp"
#include "service/ingest/spool.hpp"

#include <optional>

namespace folioark::http {
class MultipartField;
class Request;
}  // namespace folioark::http

namespace folioark::api {

// The field's bytes, within the upload limit (413 upload_past_limit_text past it), in a spool file of the caller's; the caller hands it to decode_spooled_picture
// or discard_spooled_picture.
runtime::Task<service::ingest::SpooledFile> spool_picture(const http::Request& req, const Caller& caller,
                                                          http::MultipartField& field);
// Decodes the spooled picture (BadRequest "Invalid image: {}") and removes its file, whatever
// the outcome.
runtime::Task<media::image::DecodedImage> decode_spooled_picture(service::ingest::SpooledFile spooled,
                                                                 runtime::FileWorkFor requester);
// Removes a spooled picture that will not be decoded.
runtime::Task<void> discard_spooled_picture(std::optional<service::ingest::SpooledFile> spooled);

}  // namespace folioark::api
