#include "desktop/clipboard/clipboard.h"

#include <gtk/gtk.h>

namespace desktop::clipboard {

std::expected<void, std::string> write_text(std::string_view text) {
  GdkDisplay* display = gdk_display_get_default();
  if (!display) return std::unexpected(std::string("no display"));
  GtkClipboard* board = gtk_clipboard_get_for_display(display, GDK_SELECTION_CLIPBOARD);
  if (!board) return std::unexpected(std::string("no clipboard"));
  gtk_clipboard_set_text(board, text.data(), static_cast<gint>(text.size()));
  return {};
}

}  // namespace desktop::clipboard
