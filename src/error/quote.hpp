// Quoting of texts inside messages: double quotes, with backslash escapes
// for quotes, backslashes and characters that do not print.
#pragma once

#include <string>
#include <string_view>

namespace kestrun {

// "text" with \" \\ and \a \b \f \n \r \t \v escapes; other characters that
// do not print as \xXX, \uXXXX or \UXXXXXXXX, and bytes that are not UTF-8 as \xXX.
[[nodiscard]] std::string Quote(std::string_view text);

}  // namespace kestrun
