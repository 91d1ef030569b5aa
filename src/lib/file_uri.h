// File addresses of local paths, as the desktop's opener takes them.
#pragma once

#include <string>
#include <string_view>

namespace velmo_app_lib {

// "file://" and the path with every byte but ASCII letters, digits, "-._~" and "/"
// percent-encoded (control bytes, spaces, "%", "#", "?" and non-ASCII bytes included), whatever
// the process's locale.
std::string file_uri(std::string_view path);

}  // namespace velmo_app_lib
