// Build-time generator of an embedded asset table: every file below a folder, Brotli-compressed,
// in a perfect-hash map keyed by "/relative/path", with the SHA-256 script hashes for the
// content-security policy. Writes one C++ source file.
//
//   asset_gen INPUT_DIR OUTPUT.cpp NAMESPACE FUNCTION
#include "desktop/assets/asset_hash.h"

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <numeric>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using desktop::assets::asset_hash;

namespace {

struct File {
  std::string key;
  std::string content;
  std::string compressed;
  bool page = false;
  std::vector<std::string> inline_hashes;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  if (!in && !in.eof()) throw std::runtime_error("cannot read " + p.string());
  return s.str();
}

std::string compress(const std::string& in) {
  std::string out(BrotliEncoderMaxCompressedSize(in.size()) + 16, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             in.size(), reinterpret_cast<const uint8_t*>(in.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    throw std::runtime_error("brotli compression failed");
  }
  out.resize(size);
  return out;
}

std::string csp_hash(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha256(), nullptr);
  std::string b64(4 * ((len + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), digest, len);
  b64.resize(n);
  return "'sha256-" + b64 + "'";
}

// The contents of every <script> element without a src attribute.
std::vector<std::string> inline_scripts(const std::string& html) {
  std::vector<std::string> out;
  std::string lower = html;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  std::size_t pos = 0;
  while ((pos = lower.find("<script", pos)) != std::string::npos) {
    auto tag_end = lower.find('>', pos);
    if (tag_end == std::string::npos) break;
    std::string tag = lower.substr(pos, tag_end - pos);
    auto close = lower.find("</script", tag_end);
    if (close == std::string::npos) break;
    if (tag.find(" src=") == std::string::npos && tag.find(" src ") == std::string::npos) {
      out.push_back(html.substr(tag_end + 1, close - tag_end - 1));
    }
    pos = close;
  }
  return out;
}

struct Layout {
  std::uint64_t seed;
  std::vector<std::uint32_t> displacements;
  std::vector<int> slot_of;  // per file
};

std::optional<Layout> perfect_hash(const std::vector<File>& files) {
  const std::size_t n = files.size();
  for (std::uint64_t seed = 1; seed < 10000; ++seed) {
    std::vector<std::vector<int>> buckets(n);
    for (std::size_t i = 0; i < n; ++i)
      buckets[asset_hash(files[i].key, seed) % n].push_back(i);
    std::vector<int> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(),
                     [&](int a, int b) { return buckets[a].size() > buckets[b].size(); });
    Layout layout{seed, std::vector<std::uint32_t>(n, 0), std::vector<int>(n, -1)};
    std::vector<bool> used(n, false);
    bool ok = true;
    for (int b : order) {
      if (buckets[b].empty()) continue;
      bool placed = false;
      for (std::uint32_t d = 1; d < 100000 && !placed; ++d) {
        std::vector<std::size_t> slots;
        for (int f : buckets[b]) {
          auto s = asset_hash(files[f].key, d) % n;
          if (used[s] || std::find(slots.begin(), slots.end(), s) != slots.end()) break;
          slots.push_back(s);
        }
        if (slots.size() != buckets[b].size()) continue;
        for (std::size_t k = 0; k < slots.size(); ++k) {
          used[slots[k]] = true;
          layout.slot_of[buckets[b][k]] = static_cast<int>(slots[k]);
        }
        layout.displacements[b] = d;
        placed = true;
      }
      if (!placed) {
        ok = false;
        break;
      }
    }
    if (ok) return layout;
  }
  return std::nullopt;
}

std::string literal(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: asset_gen INPUT_DIR OUTPUT.cpp NAMESPACE FUNCTION\n";
    return 2;
  }
  try {
    fs::path input = argv[1];
    std::vector<File> files;
    for (const auto& e : fs::recursive_directory_iterator(input)) {
      if (!e.is_regular_file()) continue;
      auto rel = fs::relative(e.path(), input).generic_string();
      if (rel.empty() || rel.front() == '.' || rel.find("/.") != std::string::npos) continue;
      File f;
      f.key = "/" + rel;
      f.content = read_file(e.path());
      f.compressed = compress(f.content);
      f.page = f.key.ends_with(".html");
      if (f.page) {
        for (const auto& s : inline_scripts(f.content))
          f.inline_hashes.push_back(csp_hash(s));
      }
      files.push_back(std::move(f));
    }
    std::sort(files.begin(), files.end(),
              [](const File& a, const File& b) { return a.key < b.key; });
    auto layout = perfect_hash(files);
    if (!files.empty() && !layout) throw std::runtime_error("no perfect hash found");

    std::ostringstream o;
    o << "// Generated by tools/asset_gen from " << input.filename().string()
      << "; do not edit.\n#include \"desktop/assets/asset_table.h\"\n\n#include <cstdint>\n\n"
      << "namespace {\nusing desktop::assets::CspHash;\nusing desktop::assets::EmbeddedFile;\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
      o << "const unsigned char kData" << i << "[] = {";
      for (std::size_t k = 0; k < files[i].compressed.size(); ++k) {
        if (k % 20 == 0) o << "\n";
        o << static_cast<unsigned>(static_cast<unsigned char>(files[i].compressed[k])) << ",";
      }
      o << "};\n";
      o << "[[maybe_unused]] const CspHash kPage" << i << "[] = {";
      for (const auto& h : files[i].inline_hashes)
        o << "{CspHash::Kind::Script, " << literal(h) << "},";
      if (files[i].inline_hashes.empty()) o << "{CspHash::Kind::Script, \"\"}";
      o << "};\n";
    }
    o << "const CspHash kGlobal[] = {";
    std::size_t n_global = 0;
    for (const auto& f : files) {
      if (f.key.ends_with(".js") || f.key.ends_with(".mjs")) {
        o << "\n    {CspHash::Kind::Script, " << literal(csp_hash(f.content)) << "},";
        ++n_global;
      }
    }
    if (n_global == 0) o << "{CspHash::Kind::Script, \"\"}";
    o << "};\n";
    const std::size_t n = files.size();
    o << "const std::uint32_t kDisplacements[] = {";
    for (std::size_t b = 0; b < std::max<std::size_t>(n, 1); ++b)
      o << (n ? layout->displacements[b] : 0) << ",";
    o << "};\nconst EmbeddedFile kSlots[] = {\n";
    std::vector<int> file_at(n, -1);
    for (std::size_t i = 0; i < n; ++i)
      file_at[layout->slot_of[i]] = static_cast<int>(i);
    for (std::size_t s = 0; s < std::max<std::size_t>(n, 1); ++s) {
      if (n == 0) {
        o << "    {\"\", nullptr, 0, 0, false, {}},\n";
        continue;
      }
      const auto i = static_cast<std::size_t>(file_at[s]);
      const auto& f = files[i];
      o << "    {" << literal(f.key) << ", kData" << i << ", " << f.compressed.size() << ", "
        << f.content.size() << ", " << (f.page ? "true" : "false") << ", {kPage" << i << ", "
        << f.inline_hashes.size() << "}},\n";
    }
    o << "};\n}  // namespace\n\nnamespace " << argv[3] << " {\n"
      << "const desktop::assets::EmbeddedAssetTable& " << argv[4] << "() {\n"
      << "  static const desktop::assets::EmbeddedAssetTable table{" << (n ? layout->seed : 0)
      << "ULL, {kDisplacements, " << n << "}, {kSlots, " << n << "}, {kGlobal, " << n_global
      << "}};\n  return table;\n}\n}  // namespace " << argv[3] << "\n";

    fs::path out = argv[2];
    fs::path tmp = out;
    tmp += ".tmp";
    {
      std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
      f << o.str();
      f.flush();
      if (!f) throw std::runtime_error("cannot write " + tmp.string());
    }
    fs::rename(tmp, out);
  } catch (const std::exception& e) {
    std::cerr << "asset_gen: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
