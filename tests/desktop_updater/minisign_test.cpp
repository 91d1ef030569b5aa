#include "desktop/updater/minisign.h"

#include "desktop_updater/update_fixture.h"
#include "support/temp_dir.h"

#include <gtest/gtest.h>
#include <sodium.h>

namespace desktop::updater {
namespace {

using velmo_test::base64_of_file;
using velmo_test::make_key;
using velmo_test::sign;
using velmo_test::write_file;

std::string b64(std::string_view bin) {
  std::string out(sodium_base64_encoded_len(bin.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bin.data()),
                    bin.size(), sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();  // the terminating NUL
  return out;
}

std::string unb64(std::string_view text) {
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                    text.size(), "\n", &len, nullptr, sodium_base64_VARIANT_ORIGINAL);
  out.resize(len);
  return out;
}

// The lines of a signature's text, changed by `edit`, in the configured form again.
template <class Edit>
std::string edited(const std::string& signature, Edit edit) {
  auto text = unb64(signature);
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < text.size();) {
    auto nl = text.find('\n', at);
    lines.push_back(text.substr(at, nl - at));
    at = nl == std::string::npos ? text.size() : nl + 1;
  }
  edit(lines);
  std::string out;
  for (const auto& l : lines)
    out += l + "\n";
  return b64(out);
}

class Minisign : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_GE(sodium_init(), 0);
    ours = make_key(tmp.path(), "ours");
    theirs = make_key(tmp.path(), "theirs");
    write_file(file, "the update archive");
    write_file(other, "another file");
    auto k = parse_public_key(ours.pubkey);
    ASSERT_TRUE(k) << k.error();
    key = *k;
  }
  velmo_test::TempDir tmp{"velmo-minisign"};
  velmo_test::KeyPair ours, theirs;
  std::filesystem::path file = tmp.path() / "update.tar";
  std::filesystem::path other = tmp.path() / "other";
  PublicKey key;
};

TEST_F(Minisign, TheKeyIdIsTheOneMinisignPrints) {
  const auto pub_text = velmo_test::read_file(tmp.path() / "ours.pub");
  EXPECT_TRUE(pub_text.starts_with("untrusted comment: minisign public key " +
                                   key_id_text(key.key_id) + "\n"))
      << pub_text << " " << key_id_text(key.key_id);
  // Minisign leaves out leading zeros of the id.
  std::array<std::uint8_t, 8> id{0x26, 0xA6, 0xDD, 0xDF, 0x5F, 0xD5, 0xC3, 0x04};
  EXPECT_EQ(key_id_text(id), "4C3D55FDFDDA626");
}

TEST_F(Minisign, KeysThatAreNoKeysAreRefusedWithTheReason) {
  const auto pub = velmo_test::read_file(tmp.path() / "ours.pub");
  const auto key_line = pub.substr(pub.find('\n') + 1, 56);
  auto raw = unb64(key_line);
  std::string not_ed = raw;
  not_ed[1] = 'X';
  struct Case {
    std::string text;
    std::string why;
  };
  const Case cases[] = {
      {"", "expected a comment line and a key line"},
      {"not base64!", "not Base64 text"},
      {b64(key_line + "\n"), "expected a comment line and a key line"},
      {b64("untrusted comment: k\n" + key_line.substr(0, 40) + "\n"),
       "the key line does not hold 42 bytes of Base64"},
      {b64("untrusted comment: k\n" + b64(not_ed) + "\n"), "not an Ed25519 key"},
  };
  for (const auto& c : cases) {
    auto r = parse_public_key(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), "the update public key of this build is invalid: " + c.why) << c.text;
  }
}

TEST_F(Minisign, SignaturesOfTheFileByTheKeyPassInBothForms) {
  for (bool legacy : {false, true}) {
    auto r = verify_file(key, sign(ours, file, legacy, "velmo test"), file);
    ASSERT_TRUE(r) << legacy << " " << r.error().message;
    EXPECT_EQ(*r, "velmo test");
  }
}

TEST_F(Minisign, EveryOtherSignatureIsRefusedAndTheErrorSaysWhy) {
  const auto good = sign(ours, file);
  const auto of_other_file = sign(ours, other);
  const auto by_their_key = sign(theirs, file);
  // Their signature carrying our key's identifier: the identifier alone proves nothing.
  const auto forged_id = edited(by_their_key, [&](auto& lines) {
    auto raw = unb64(lines[1]);
    raw.replace(2, 8, reinterpret_cast<const char*>(key.key_id.data()), 8);
    lines[1] = b64(raw);
  });
  const auto changed_comment =
      edited(good, [](auto& lines) { lines[2] = "trusted comment: velmo 9.9.9"; });
  const auto unknown_algorithm = edited(good, [](auto& lines) {
    auto raw = unb64(lines[1]);
    raw[0] = 'X';
    lines[1] = b64(raw);
  });
  const auto short_line = edited(good, [](auto& lines) { lines[1] = lines[1].substr(0, 60); });
  const auto three_lines = edited(good, [](auto& lines) { lines.pop_back(); });

  struct Case {
    std::string name, signature;
    SignatureError kind;
    std::string message;
  };
  const Case cases[] = {
      {"none", "", SignatureError::Missing, "it has no signature"},
      {"blank", " \n", SignatureError::Missing, "it has no signature"},
      {"another file", of_other_file, SignatureError::Mismatch,
       "its signature does not match this build's public key"},
      {"another key", by_their_key, SignatureError::OtherKey,
       "it is signed with the key " + key_id_text(parse_public_key(theirs.pubkey)->key_id) +
           ", not with this build's key " + key_id_text(key.key_id)},
      {"forged key id", forged_id, SignatureError::Mismatch,
       "its signature does not match this build's public key"},
      {"changed trusted comment", changed_comment, SignatureError::Mismatch,
       "its trusted comment does not match its signature"},
      {"not base64", "%%%", SignatureError::Malformed,
       "its signature is malformed: not Base64 text"},
      {"three lines", three_lines, SignatureError::Malformed,
       "its signature is malformed: expected four lines with an untrusted and a trusted comment"},
      {"short signature line", short_line, SignatureError::Malformed,
       "its signature is malformed: the signature line does not hold 74 bytes of Base64"},
      {"unknown algorithm", unknown_algorithm, SignatureError::Malformed,
       "its signature is malformed: not an Ed25519 signature"},
  };
  for (const auto& c : cases) {
    auto r = verify_file(key, c.signature, file);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().kind, c.kind) << c.name;
    EXPECT_EQ(r.error().message, c.message) << c.name;
  }
  EXPECT_EQ(verify_file(key, good, tmp.path() / "absent").error().kind, SignatureError::Io);
}

}  // namespace
}  // namespace desktop::updater
