#include "lib/file_uri.h"

#include <fmt/format.h>

namespace velmo_app_lib {

std::string file_uri(std::string_view path) {
  std::string uri = "file://";
  for (unsigned char ch : path) {
    // Not std::isalnum: in a single-byte locale it takes letters beyond ASCII.
    const bool unreserved = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') ||
                            (ch >= '0' && ch <= '9') || ch == '/' || ch == '-' || ch == '.' ||
                            ch == '_' || ch == '~';
    if (unreserved) {
      uri += static_cast<char>(ch);
    } else {
      uri += fmt::format("%{:02X}", ch);
    }
  }
  return uri;
}

}  // namespace velmo_app_lib
