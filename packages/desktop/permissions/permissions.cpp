/*
 * Decides whether a window or webview may run a command, and which paths and addresses fall within
 * a scope. check selects the grants for an origin, PathScope tests absolute paths and url_allowed
 * tests addresses; in all three a matching deny entry wins and no match means refusal. Wildcards
 * within a text are handled by match_plain, applied to whole labels and addresses but to paths one
 * component at a time.
 */
#include "desktop/permissions/permissions.h"

#include <fmt/format.h>

#include <system_error>

namespace desktop::permissions {
namespace {

// Plain glob over a text without path components.
bool match_plain(std::string_view p, std::string_view t, bool stop_at_slash) {
  // star remembers the last "*" and mark the text position up to which it has taken characters. On
  // a mismatch the star takes one more and matching resumes behind it. For "a*c" on "abcc" it
  // takes "b", then the first "c", and the last "c" completes the match.
  std::size_t pi = 0, ti = 0, star = std::string_view::npos, mark = 0;
  while (ti < t.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == t[ti]) && p[pi] != '*' &&
        !(p[pi] == '?' && stop_at_slash && t[ti] == '/')) {
      ++pi;
      ++ti;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = ti;
    } else if (star != std::string_view::npos && !(stop_at_slash && t[mark] == '/')) {
      pi = star + 1;
      ti = ++mark;
    } else {
      return false;
    }
  }
  // Stars left over at the end match the empty text.
  while (pi < p.size() && p[pi] == '*')
    ++pi;
  return pi == p.size();
}

std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> out;
  std::size_t pos = 0;
  while (true) {
    auto end = s.find('/', pos);
    out.push_back(
        s.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
    if (end == std::string_view::npos) break;
    pos = end + 1;
  }
  return out;
}

bool match_components(const std::vector<std::string_view>& p, std::size_t pi,
                      const std::vector<std::string_view>& t, std::size_t ti) {
  if (pi == p.size()) return ti == t.size();
  if (p[pi] == "**") {
    for (std::size_t k = ti; k <= t.size(); ++k) {
      if (match_components(p, pi + 1, t, k)) return true;
    }
    return false;
  }
  if (ti == t.size()) return false;
  return match_plain(p[pi], t[ti], true) && match_components(p, pi + 1, t, ti + 1);
}

std::filesystem::path canonical_or_lexical(const std::filesystem::path& p) {
  std::error_code ec;
  // Resolves links in the part of the path that exists, so a file yet to be created can be checked
  // too.
  auto c = std::filesystem::weakly_canonical(p, ec);
  return ec ? p.lexically_normal() : c;
}

std::optional<std::string> resolve_pattern(const std::string& pattern, const BaseFolders& folders) {
  if (!pattern.starts_with('$')) {
    if (!pattern.starts_with('/')) return std::nullopt;
    return pattern;
  }
  auto slash = pattern.find('/');
  auto name = pattern.substr(1, slash == std::string::npos ? std::string::npos : slash - 1);
  auto it = folders.find(name);
  if (it == folders.end() || it->second.empty()) return std::nullopt;
  auto base = canonical_or_lexical(it->second).generic_string();
  while (base.size() > 1 && base.ends_with('/'))
    base.pop_back();
  return slash == std::string::npos ? base : base + pattern.substr(slash);
}

bool label_matches(const std::vector<std::string>& patterns, std::string_view label) {
  for (const auto& p : patterns) {
    if (match_plain(p, label, false)) return true;
  }
  return false;
}

bool grant_applies(const Grant& g, const Origin& origin) {
  // A local grant needs a local origin; beyond that, a match on either the window or the webview
  // label is enough.
  if (g.local && !origin.local) return false;
  return label_matches(g.windows, origin.window) || label_matches(g.webviews, origin.webview);
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text, bool path_mode) {
  if (!path_mode) return match_plain(pattern, text, false);
  return match_components(split(pattern), 0, split(text), 0);
}

std::string refusal(std::string_view key) {
  return fmt::format("Command {} not allowed", key);
}

std::expected<std::vector<const Grant*>, std::string> check(const PermissionSet& set,
                                                            std::string_view key,
                                                            const Origin& origin) {
  std::string k(key);
  if (auto d = set.denied.find(k); d != set.denied.end()) {
    for (const auto& g : d->second) {
      if (grant_applies(g, origin)) return std::unexpected(refusal(key));
    }
  }
  // The pointers refer to grants inside set, so the caller must keep it alive and unchanged while
  // using them.
  std::vector<const Grant*> found;
  if (auto a = set.allowed.find(k); a != set.allowed.end()) {
    for (const auto& g : a->second) {
      if (grant_applies(g, origin)) found.push_back(&g);
    }
  }
  if (found.empty()) return std::unexpected(refusal(key));
  return found;
}

PathScope::PathScope(const ScopeLists& lists, const BaseFolders& folders) {
  for (const auto& p : lists.allow) {
    if (auto r = resolve_pattern(p, folders)) allow_.push_back(*r);
  }
  for (const auto& p : lists.deny) {
    if (auto r = resolve_pattern(p, folders)) deny_.push_back(*r);
  }
}

bool PathScope::allows(const std::filesystem::path& path) const {
  if (!path.is_absolute()) return false;
  auto text = canonical_or_lexical(path).generic_string();
  // A trailing slash would add an empty last component in split and keep "/a/b/" from matching
  // "/a/b".
  while (text.size() > 1 && text.ends_with('/'))
    text.pop_back();
  for (const auto& d : deny_) {
    if (glob_match(d, text, true)) return false;
  }
  for (const auto& a : allow_) {
    if (glob_match(a, text, true)) return true;
  }
  return false;
}

bool url_allowed(const ScopeLists& lists, std::string_view url) {
  for (const auto& d : lists.deny) {
    if (match_plain(d, url, false)) return false;
  }
  for (const auto& a : lists.allow) {
    if (match_plain(a, url, false)) return true;
  }
  return false;
}

}  // namespace desktop::permissions
