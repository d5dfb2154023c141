/*
 * Builds the subject and body of a book's mail around its title, which goes into both unchanged,
 * even when it is empty.
 */
#include "service/mail/message_texts.hpp"

namespace folioark::service::mail {

std::string book_subject(std::string_view title) { return "Folioark: " + std::string(title); }

std::string book_body(std::string_view title) {
    return "Hello,\n\nYou have received a book from Folioark. Please find the attached file titled '" +
           std::string(title) + "' for your reading pleasure.\n\nThank you for using Folioark! Hope you enjoy your book.";
}

}  // namespace folioark::service::mail
