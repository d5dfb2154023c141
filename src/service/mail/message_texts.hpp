#pragma once
// The subject and body of a mail that carries a book, the same over SMTP and JMAP.

#include <string>
#include <string_view>

namespace folioark::service::mail {

// "Folioark: {title}".
std::string book_subject(std::string_view title);
// Three paragraphs, lines separated by one line feed, none at the end.
std::string book_body(std::string_view title);

}  // namespace folioark::service::mail
