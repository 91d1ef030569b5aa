/*
 * Checks the permission set that build_permission_set() returns and the matchers that read it:
 * commands by window and key, glob patterns, folders and links. The command tests go through
 * allowed(), which reduces the verdict of check() to yes or no. The file tests build a PathScope
 * from allow and deny patterns plus a table of base folders, then ask it about paths in a
 * temporary tree. Tables of cases name their row on failure. A changed grant may need both a new
 * row and new totals in the test that counts keys.
 */
#include "desktop/permissions/permissions.h"
#include "lib/application_context.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

namespace desktop::permissions {
namespace {

namespace fs = std::filesystem;

// The window name fills both of the first two fields of Origin, so cases where the two differ are
// not covered here. The reason for a refusal is dropped; a test that needs it calls check()
// itself.
bool allowed(const PermissionSet& set, const std::string& window, const std::string& key,
             bool local = true) {
  return check(set, key, Origin{window, window, local}).has_value();
}

TEST(Permissions, WindowAndKeyDecideTheOutcome) {
  const auto set = velmo_app_lib::build_permission_set();
  struct Case {
    const char* window;
    const char* key;
    bool allowed;
  };
  // The last rows show that the lookup is exact: a window called "main*" is not read as a pattern,
  // an empty name matches no grant, and a trailing space or a capital letter makes a different
  // key.
  const Case cases[] = {
      {"main", "plugin:autostart|enable", true},
      {"recording_overlay", "plugin:autostart|enable", false},
      {"main", "plugin:webview|internal_toggle_devtools", false},
      {"recording_overlay", "plugin:webview|internal_toggle_devtools", false},
      {"main", "plugin:window|set_size", false},
      {"recording_overlay", "plugin:window|hide", false},
      {"main", "plugin:window|show", false},
      {"main", "plugin:window|title", true},
      {"recording_overlay", "plugin:window|title", true},
      {"main", "plugin:fs|mkdir", false},
      {"main", "plugin:fs|size", false},
      {"main", "plugin:opener|open_path", false},
      {"main", "plugin:global-shortcut|register_all", false},
      {"main", "plugin:os|locale", false},
      {"recording_overlay", "plugin:os|locale", false},
      {"main", "plugin:clipboard-manager|write_text", false},
      {"main", "plugin:log|log", false},
      {"main", "plugin:updater|check", true},
      {"recording_overlay", "plugin:updater|check", true},
      {"main", "plugin:event|listen", true},
      {"recording_overlay", "plugin:event|unlisten", true},
      {"main", "plugin:app|version", true},
      {"main", "plugin:dialog|save", true},
      {"main", "plugin:dialog|open", true},
      {"main", "plugin:fs|write_text_file", true},
      {"recording_overlay", "plugin:dialog|save", false},
      {"recording_overlay", "plugin:dialog|open", false},
      {"recording_overlay", "plugin:fs|write_text_file", false},
      {"recording_overlay", "plugin:fs|read_file", false},
      {"main", "plugin:opener|open_url", true},
      {"main", "plugin:process|restart", true},
      {"other", "plugin:app|version", false},
      {"main*", "plugin:app|version", false},
      {"", "plugin:app|version", false},
      {"main", "plugin:app|version ", false},
      {"main", "plugin:App|version", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(allowed(set, c.window, c.key), c.allowed) << c.window << " " << c.key;
  }
  // A refusal is an error value with a text for the caller. The text names the key but not the
  // window.
  auto refused = check(set, "plugin:os|locale", Origin{"main", "main", true});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Command plugin:os|locale not allowed");
}

TEST(Permissions, PagesFromElsewhereMayInvokeNothing) {
  const auto set = velmo_app_lib::build_permission_set();
  // Walks the keys of the set itself, so a newly added grant is covered without a new row. The
  // window is "main", which holds nearly all grants; the last argument alone turns the answer to
  // no.
  for (const auto& [key, grants] : set.allowed) {
    EXPECT_FALSE(allowed(set, "main", key, false)) << key;
  }
}

TEST(Permissions, TheSetHoldsItsKeysPerWindow) {
  const auto set = velmo_app_lib::build_permission_set();
  // Counts keys, not grants: plugin:updater|check holds two grants below and still counts once.
  EXPECT_EQ(set.allowed.size(), 157u);
  EXPECT_EQ(set.denied.size(), 1u);
  EXPECT_FALSE(set.app_manifest);
  int main = 0, overlay = 0;
  for (const auto& [key, grants] : set.allowed) {
    // Each verdict adds 0 or 1. Of the 157 keys, 156 pass for "main", so one key has an allow
    // entry and is still refused there.
    main += allowed(set, "main", key);
    overlay += allowed(set, "recording_overlay", key);
  }
  EXPECT_EQ(main, 156);
  // 156 - 5 - 23 = 128, so at least three further commands of the main window are refused to the
  // overlay. plugin:autostart|enable in the table above is one of them.
  EXPECT_EQ(overlay, 125);  // neither the 5 dialog nor the 23 file commands
  // at() throws when the key is missing, which fails the test instead of adding an empty entry to
  // the set.
  EXPECT_EQ(set.allowed.at("plugin:updater|check").size(), 2u);
}

TEST(Permissions, DeniedWinsOverAllowed) {
  PermissionSet set;
  // The pattern "w*" covers both "window" and "wide". The denial added below names "window" alone,
  // so the order of precedence shows for the first while the second keeps its grant.
  Grant g{{"w*"}, {}, true, std::nullopt};
  set.allowed["plugin:x|y"].push_back(g);
  EXPECT_TRUE(allowed(set, "window", "plugin:x|y"));
  set.denied["plugin:x|y"].push_back(Grant{{"window"}, {}, true, std::nullopt});
  EXPECT_FALSE(allowed(set, "window", "plugin:x|y"));
  EXPECT_TRUE(allowed(set, "wide", "plugin:x|y"));
}

TEST(Globs, PathAndPlainPatterns) {
  struct Case {
    const char* pattern;
    const char* text;
    bool path;
    bool match;
  };
  const Case cases[] = {
      {"/a/**", "/a", true, true},
      {"/a/**", "/a/b/c", true, true},
      {"/a/**/*", "/a", true, false},
      {"/a/**/*", "/a/b", true, true},
      {"/a/**/*", "/a/b/c/d", true, true},
      {"/a/*", "/a/b/c", true, false},
      {"/a/*.txt", "/a/b.txt", true, true},
      {"/a/**", "/ab/c", true, false},
      {"https://*", "https://x.org/a/b", false, true},
      {"https://*", "http://x.org", false, false},
      {"mailto:*", "mailto:", false, true},
      {"ma?n", "main", false, true},
      {"main", "main2", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(glob_match(c.pattern, c.text, c.path), c.match) << c.pattern << " ~ " << c.text;
  }
}

// Builds a fresh tree for each test, with traps beside the permitted folders: Downloads2 shares a
// prefix with Downloads, other/Downloads shares its last name, and one link leads out of Downloads
// into Pictures.
class FileScope : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = dir_.path();
    for (const char* d : {"home/Downloads/a/b", "home/Pictures", "home/Documents", "home/Desktop",
                          "data/com.tarvikstudios.velmo", "res", "other/Downloads",
                          "home/Downloads2", "real-docs"}) {
      fs::create_directories(root_ / d);
    }
    // The target comes first and the link second. The folders must exist by now, because the link
    // is placed inside home/Downloads.
    fs::create_directory_symlink(root_ / "home/Pictures", root_ / "home/Downloads/pics");
    fs::create_directory_symlink(root_ / "real-docs", root_ / "home/Docs-link");
    // The names stand without the "$" that patterns put before them. DOCUMENT deliberately goes
    // through a link, so the base folder has to be resolved as well as the path that is asked
    // about.
    folders_ = {{"DOWNLOAD", root_ / "home/Downloads"},
                {"DOCUMENT", root_ / "home/Docs-link"},
                {"DESKTOP", root_ / "home/Desktop"},
                {"APPDATA", root_ / "data/com.tarvikstudios.velmo"},
                {"RESOURCE", root_ / "res"}};
  }
  velmo_test::TempDir dir_{"velmo-scope"};
  fs::path root_;
  BaseFolders folders_;
};

TEST_F(FileScope, PathsAreCanonicalBeforeMatching) {
  const auto set = velmo_app_lib::build_permission_set();
  PathScope scope(set.global_scopes.at("fs"), folders_);
  struct Case {
    std::string path;
    bool allowed;
  };
  // Only folders exist in the tree, so the file rows also show that a path whose last part is
  // missing can be resolved. home/Downloads/a/../../Pictures/x.png begins like a download but
  // resolves to home/Pictures/x.png and is refused. The empty row asks about the root of the tree
  // itself.
  const Case cases[] = {
      {"home/Downloads", true},
      {"home/Downloads/", true},
      {"home/Downloads/a/b/c.txt", true},
      {"home/Downloads/new.txt", true},
      {"home/Downloads/a/../../Pictures/x.png", false},
      {"home/Downloads/../Pictures/x.png", false},
      {"home/Pictures/x.png", false},
      {"home/Downloads/pics/x.png", false},  // a link out of the folder
      {"home/Downloads2/x.txt", false},
      {"other/Downloads/x.txt", false},
      {"home/Desktop/t.txt", true},
      {"real-docs/t.txt", true},  // the Documents variable is itself a link
      {"home/Docs-link/t.txt", true},
      {"data/com.tarvikstudios.velmo", true},
      {"data/com.tarvikstudios.velmo/models/m.bin", true},
      {"data/other.app/x", false},
      {"res", true},
      {"res/sounds/a.wav", true},
      {"", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scope.allows(root_ / c.path), c.allowed) << c.path;
  }
  EXPECT_FALSE(scope.allows("/etc/passwd"));
  EXPECT_FALSE(scope.allows("home/Downloads/x"));  // relative paths are refused
}

TEST_F(FileScope, DenyPatternsWinAndPatternsWithoutAFolderAreIgnored) {
  struct Case {
    std::string what;
    // The first list allows and the second denies, in the order the rows below fill them.
    ScopeLists lists;
    std::vector<std::pair<std::string, bool>> paths;  // below root_, and whether allowed
  };
  // The temporary folder is known at run time only, so absolute patterns are put together from it.
  const std::string root = root_.generic_string();
  // In the first row b/../a/x is denied although home/Downloads/b does not exist: the path counts
  // as a/x. A deny pattern without a star covers just that name, so secret.txt.bak stays allowed.
  // In the last row "*.wav" reaches res/a.wav but not res/sounds/a.wav.
  const Case cases[] = {
      {"deny inside an allowed folder",
       {{"$DOWNLOAD/**"}, {"$DOWNLOAD/a/**", "$DOWNLOAD/secret.txt"}},
       {{"home/Downloads/x.txt", true},
        {"home/Downloads/a", false},  // "**" also matches no component
        {"home/Downloads/a/b/c.txt", false},
        {"home/Downloads/secret.txt", false},
        {"home/Downloads/secret.txt.bak", true},
        {"home/Downloads/b/../a/x", false}}},
      {"deny by an absolute pattern, and through a link",
       {{"$DOWNLOAD/**"}, {root + "/home/Pictures/**"}},
       {{"home/Downloads/pics/x.png", false}, {"home/Downloads/x.png", true}}},
      {"relative and unknown patterns allow nothing",
       {{"**", "home/**", "./home/Downloads/**", "$NOPE/**", "$/**", ""}, {}},
       {{"home/Downloads/x.txt", false}, {"res/a.wav", false}, {"", false}}},
      {"relative and unknown deny patterns deny nothing",
       {{"$DOWNLOAD/**"}, {"**", "home/Downloads/**", "$NOPE/**"}},
       {{"home/Downloads/x.txt", true}, {"home/Downloads/a/b/c.txt", true}}},
      {"an absolute allow pattern",
       {{root + "/res/*.wav"}, {}},
       {{"res/a.wav", true}, {"res/sounds/a.wav", false}, {"res/a.txt", false}}},
  };
  for (const auto& c : cases) {
    PathScope scope(c.lists, folders_);
    for (const auto& [path, allowed] : c.paths) {
      EXPECT_EQ(scope.allows(root_ / path), allowed) << c.what << ": " << path;
    }
  }
}

TEST(UrlScope, OnlyTheFourSchemesOpen) {
  const auto set = velmo_app_lib::build_permission_set();
  const auto& opener = set.global_scopes.at("opener");
  for (const char* url : {"mailto:someone@example.org", "tel:+441234", "http://example.org",
                          "https://example.org/a?b=c"}) {
    EXPECT_TRUE(url_allowed(opener, url)) << url;
  }
  // Several of these are near misses: "https:/x" lacks a slash, and the program's own velmo scheme
  // is not among those that open. An empty text is refused too.
  for (const char* url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://x", "velmo://app/",
                          "data:text/html,x", "https:/x", ""}) {
    EXPECT_FALSE(url_allowed(opener, url)) << url;
  }
}

}  // namespace
}  // namespace desktop::permissions
