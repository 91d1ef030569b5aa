// The per-window permission check applied to every framework-service command ("plugin:svc|cmd")
// that a page sends, and the file and URL scopes that bind the services' arguments.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace desktop::permissions {

// Glob match: "*" and "?" stay inside one "/"-separated component when `path_mode` is set, and a
// whole component "**" matches any number of components (zero included).
bool glob_match(std::string_view pattern, std::string_view text, bool path_mode);

struct Grant {
  std::vector<std::string> windows;   // label patterns
  std::vector<std::string> webviews;  // label patterns
  bool local = true;                  // pages of the application's own origin
  std::optional<int> scope;           // into the command-scope table
};

struct ScopeLists {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

struct PermissionSet {
  std::unordered_map<std::string, std::vector<Grant>> allowed;
  std::unordered_map<std::string, std::vector<Grant>> denied;
  std::map<int, ScopeLists> command_scopes;
  std::map<std::string, ScopeLists> global_scopes;  // by service name ("fs", "opener")
  bool app_manifest = false;                        // false: own commands are never checked
};

// Where a command comes from.
struct Origin {
  std::string window;
  std::string webview;
  bool local;  // the page is served from the application's own assets
};

// The refusal text of a command key.
std::string refusal(std::string_view key);

// The grants that let `key` run from `origin`, or the refusal text.
std::expected<std::vector<const Grant*>, std::string> check(const PermissionSet& set,
                                                            std::string_view key,
                                                            const Origin& origin);

// Folder variables of the file scope: "$RESOURCE", "$APPDATA", "$DOWNLOAD", "$DESKTOP",
// "$DOCUMENT" (names without the "$").
using BaseFolders = std::map<std::string, std::filesystem::path>;

// The path form of the file scope. Patterns start with a folder variable; the folders and every
// path asked about are made canonical (symbolic links and ".." resolved) before matching.
class PathScope {
 public:
  PathScope(const ScopeLists& lists, const BaseFolders& folders);
  bool allows(const std::filesystem::path& path) const;

 private:
  std::vector<std::string> allow_;
  std::vector<std::string> deny_;
};

// The URL form of the opener scope ("https://*"): "*" matches any text.
bool url_allowed(const ScopeLists& lists, std::string_view url);

}  // namespace desktop::permissions
