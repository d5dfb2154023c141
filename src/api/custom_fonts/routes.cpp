/*
 * Maps each font endpoint to its handler and the access it needs: the two reading routes share the
 * signed-in rule, the two changing routes the font-management permission.
 */
#include "api/custom_fonts/routes.hpp"

#include "api/custom_fonts/custom_fonts.hpp"

namespace folioark::api::custom_fonts {

RouteTable routes() {
    const auto signed_in = Access::signed_in();
    const auto manage = Access::permission(auth::Permission::ManageFonts, "No permission to manage fonts");
    return {
        {http::Method::Get, "/", signed_in, list_fonts},
        {http::Method::Post, "/upload", manage, upload_font},
        {http::Method::Delete, "/{fontId}", manage, delete_font},
        {http::Method::Get, "/{fontId}/file", signed_in, get_font_file},
    };
}

}  // namespace folioark::api::custom_fonts
