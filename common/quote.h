// Quoting of text for messages, the %q form: the text in double quotes, with a backslash before
// an embedded double quote or backslash, \a \b \f \n \r \t \v for those controls, \xNN for other
// ASCII controls and for bytes that are not valid UTF-8, \uNNNN or \UNNNNNNNN for code points
// that cannot be printed. Printable non-ASCII characters appear as they are.
#pragma once

#include <string>
#include <string_view>

namespace common {

std::string Quote(std::string_view text);

}  // namespace common
