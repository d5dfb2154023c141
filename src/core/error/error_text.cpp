/*
 * Words a caught failure as text: the pointer overload rethrows to regain its type, then the other
 * tries ApiError, DatabaseError and what().
 */
#include "core/error/error_text.hpp"

#include "core/error/api_error.hpp"

namespace folioark::core {

std::string error_text(const std::exception& failure) {
    if (const auto* api = dynamic_cast<const ApiError*>(&failure)) return api->text();
    if (const auto* database = dynamic_cast<const DatabaseError*>(&failure)) return ApiError(*database).text();
    return failure.what();
}

std::string error_text(const std::exception_ptr& failure) {
    // Rethrowing a null pointer is undefined, so it gives empty text.
    if (!failure) return {};
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return error_text(e);
    } catch (...) {
        return "unknown error";
    }
}

}  // namespace folioark::core
