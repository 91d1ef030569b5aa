// The tray icon: a StatusNotifierItem on the session bus with its menu exported over dbusmenu.
// The desktop's tray host (its StatusNotifierWatcher) shows the icon and the menu and reports
// clicks; without a watcher nothing is shown until one appears, and the item then registers.
//
// Threads: everything here is called on the main thread; the handlers run there too.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace desktop::tray {

// A decoded picture: `rgba` holds width x height pixels of four bytes (not premultiplied).
// `file`, when set, names the picture for hosts that look icons up by name.
struct Icon {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;
  std::filesystem::path file;
};

// Reads and decodes a picture file (PNG and the other formats GdkPixbuf reads).
std::expected<Icon, std::string> load_icon(const std::filesystem::path& path);

struct MenuItem {
  std::string id;  // reported by the menu handler; empty for a separator
  std::string label;
  bool enabled = true;
  bool separator = false;
  std::string accelerator;  // shown beside the label: "Ctrl+Q", "Ctrl+,"; empty for none
};

enum class PointerButton { Left, Middle, Right };

// A pointer event on the icon. Hosts report activations only: a left click ("Activate"), a
// middle click ("SecondaryActivate") and a right click when the host opens no menu itself.
struct IconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  Kind kind = Kind::Click;
  PointerButton button = PointerButton::Left;
  int x = 0, y = 0;  // screen position, as the host reports it
};

class TrayIcon {
 public:
  struct Options {
    std::string id;  // the item's Id property
    std::function<void(const std::string& item_id)> on_menu;
    std::function<void(const IconEvent&)> on_icon;
  };

  // Starts the item on the session bus; without a session bus the icon only keeps its state.
  static std::unique_ptr<TrayIcon> create(Options options);
  ~TrayIcon();

  void set_icon(Icon icon);
  void set_menu(std::vector<MenuItem> items);
  // Hidden: the item stays registered with the status "Passive", which hosts do not show.
  void set_visible(bool visible);
  bool visible() const;
  // Whether a StatusNotifierWatcher (a tray host) is on the session bus now.
  bool host_available() const;
  // The item's bus name and object path, as registered with the watcher.
  std::string bus_name() const;

  struct Impl;

 private:
  explicit TrayIcon(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace desktop::tray
