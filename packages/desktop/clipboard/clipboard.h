// The desktop's clipboard (the X11 CLIPBOARD selection).
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace desktop::clipboard {

// Offers `text` as the clipboard's content; this process serves it until another program takes
// the clipboard. Main thread.
std::expected<void, std::string> write_text(std::string_view text);

}  // namespace desktop::clipboard
