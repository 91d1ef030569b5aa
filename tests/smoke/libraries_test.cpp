// Each library the program depends on does one real thing through our build.
#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <httplib.h>
#include <openssl/evp.h>
#include <sodium.h>
#include <sqlite3.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
// pcre2.h needs the code unit width defined before it is included. With 8, plain names such as
// pcre2_compile map to the 8-bit functions, which take the UTF-8 strings used below.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <gtest/gtest.h>
#include <opencc/opencc.h>
#include <pcre2.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

TEST(Libraries, SqliteStoresAndReadsARow) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  // One call runs both statements. The database lives in memory with this connection, so the row
  // has to be read back through the same handle.
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(x TEXT); INSERT INTO t VALUES('héllo');", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, "SELECT x FROM t", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  // The text belongs to the statement and goes away with sqlite3_finalize, so it is compared
  // first. Finalizing must in turn precede sqlite3_close, which refuses to close while a statement
  // is open.
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "héllo");
  sqlite3_finalize(st);
  sqlite3_close(db);
}

// libcurl may call this several times for one body, with data that has no terminator, so it
// appends by length. Returning a count other than the bytes given would make the transfer fail.
size_t collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

TEST(Libraries, CurlFetchesFromALoopbackServer) {
  httplib::Server server;
  server.Get("/ping", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("pong", "text/plain");
  });
  int port = server.bind_to_any_port("127.0.0.1");
  ASSERT_GT(port, 0);
  std::thread t([&] { server.listen_after_bind(); });
  // The socket listens from bind on, so a request made now waits for the accept loop.

  CURL* curl = curl_easy_init();
  std::string body;
  std::string url = "http://127.0.0.1:" + std::to_string(port) + "/ping";
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  // The star turns proxies off for every host, so a proxy set in the environment cannot catch the
  // loopback request.
  curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body);
  // EXPECT, not ASSERT: a fatal failure would return past stop and join, and destroying a
  // std::thread that is still joinable ends the program.
  EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  // Stopping makes listen_after_bind return in the thread; joining first would wait forever.
  server.stop();
  t.join();
  EXPECT_EQ(status, 200);
  EXPECT_EQ(body, "pong");
}

TEST(Libraries, LibarchiveRoundTripsATarGz) {
  std::vector<char> buffer(1 << 16);
  // libarchive keeps the archive's length here until the writer is closed, so the variable has to
  // outlive the block below.
  size_t used = 0;
  {
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    ASSERT_EQ(archive_write_open_memory(a, buffer.data(), buffer.size(), &used), ARCHIVE_OK);
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, "model/tokens.txt");
    // A tar header stores the size ahead of the data, so it is set before the header is written
    // and matches the 5 bytes of "a b c".
    archive_entry_set_size(e, 5);
    archive_entry_set_filetype(e, AE_IFREG);
    archive_entry_set_perm(e, 0644);
    archive_write_header(a, e);
    archive_write_data(a, "a b c", 5);
    archive_entry_free(e);
    // Closing writes the end of the tar and gzip streams, so the length in used is final only
    // after this.
    archive_write_close(a);
    archive_write_free(a);
  }
  archive* r = archive_read_new();
  archive_read_support_filter_gzip(r);
  archive_read_support_format_tar(r);
  ASSERT_EQ(archive_read_open_memory(r, buffer.data(), used), ARCHIVE_OK);
  archive_entry* e = nullptr;
  ASSERT_EQ(archive_read_next_header(r, &e), ARCHIVE_OK);
  EXPECT_STREQ(archive_entry_pathname(e), "model/tokens.txt");
  // Zero-filled, so the 5 bytes read are followed by a terminator for the string comparison.
  char data[16] = {};
  EXPECT_EQ(archive_read_data(r, data, sizeof data), 5);
  EXPECT_STREQ(data, "a b c");
  archive_read_free(r);
}

TEST(Libraries, OpenccConvertsBetweenScripts) {
  opencc_t to_simplified = opencc_open("tw2sp.json");
  opencc_t to_traditional = opencc_open("s2twp.json");
  // opencc_open reports failure as -1 cast to a pointer, not as null.
  ASSERT_NE(to_simplified, reinterpret_cast<opencc_t>(-1));
  ASSERT_NE(to_traditional, reinterpret_cast<opencc_t>(-1));
  const std::string traditional = "軟體";  // Taiwan: software
  char* s = opencc_convert_utf8(to_simplified, traditional.c_str(), traditional.size());
  // The conversion works on phrases: taken character by character, 軟體 would become 软体.
  EXPECT_STREQ(s, "软件");
  opencc_convert_utf8_free(s);
  const std::string simplified = "鼠标";
  char* t = opencc_convert_utf8(to_traditional, simplified.c_str(), simplified.size());
  EXPECT_STREQ(t, "滑鼠");
  opencc_convert_utf8_free(t);
  opencc_close(to_simplified);
  opencc_close(to_traditional);
}

TEST(Libraries, Pcre2MatchesUnicodeWordsWithUcp) {
  int err = 0;
  PCRE2_SIZE offset = 0;
  const char* pattern = "(?i)\\bпривет\\b";
  // PCRE2_UCP makes \b go by Unicode properties. Without it Cyrillic letters are not word
  // characters, so no boundary would be found and the pattern would not match.
  pcre2_code* re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                 PCRE2_UTF | PCRE2_UCP, &err, &offset, nullptr);
  ASSERT_NE(re, nullptr);
  pcre2_match_data* md = pcre2_match_data_create_from_pattern(re, nullptr);
  const std::string subject = "Скажи ПРИВЕТ миру";
  int rc = pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(subject.c_str()), subject.size(), 0, 0, md,
                       nullptr);
  // A match returns one more than the highest captured group, so 1 is the whole match without
  // groups.
  EXPECT_EQ(rc, 1);
  // Here ик follows directly, so there is no word boundary after Т and the call returns a negative
  // code.
  const std::string glued = "ПРИВЕТик";
  EXPECT_LT(
      pcre2_match(re, reinterpret_cast<PCRE2_SPTR>(glued.c_str()), glued.size(), 0, 0, md, nullptr),
      0);
  pcre2_match_data_free(md);
  pcre2_code_free(re);
}

TEST(Libraries, IcuNormalisesAndFoldsCase) {
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
  ASSERT_TRUE(U_SUCCESS(status));
  icu::UnicodeString decomposed = icu::UnicodeString::fromUTF8("e\xCC\x81");  // e + combining acute
  icu::UnicodeString composed = nfc->normalize(decomposed, status);
  std::string out;
  composed.toUTF8String(out);
  EXPECT_EQ(out, "é");
  std::string upper;
  icu::UnicodeString::fromUTF8("straße").toUpper().toUTF8String(upper);
  // ß becomes two letters, so 6 characters turn into 7, which a one-to-one mapping cannot do.
  EXPECT_EQ(upper, "STRASSE");
  EXPECT_TRUE(u_isalpha(0x4E2D));  // 中
}

TEST(Libraries, SodiumSecretboxAndSha256) {
  // The call returns 0 the first time and 1 if the library is already initialised; a negative
  // value is the failure.
  ASSERT_GE(sodium_init(), 0);
  unsigned char key[crypto_secretbox_KEYBYTES];
  unsigned char nonce[crypto_secretbox_NONCEBYTES];
  crypto_secretbox_keygen(key);
  randombytes_buf(nonce, sizeof nonce);
  const std::string message = "sk-test-123";
  // The box holds the message and a tag: 11 + 16 = 27 bytes.
  std::vector<unsigned char> boxed(message.size() + crypto_secretbox_MACBYTES);
  crypto_secretbox_easy(boxed.data(), reinterpret_cast<const unsigned char*>(message.data()),
                        message.size(), nonce, key);
  std::string opened(message.size(), '\0');
  ASSERT_EQ(crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(opened.data()),
                                       boxed.data(), boxed.size(), nonce, key),
            0);
  EXPECT_EQ(opened, message);
  // The tag comes first in the box, so this flips one of its bits and opening has to be refused.
  boxed[0] ^= 1;
  EXPECT_NE(crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(opened.data()),
                                       boxed.data(), boxed.size(), nonce, key),
            0);

  unsigned char digest[32];
  unsigned int len = 0;
  EVP_Digest("abc", 3, digest, &len, EVP_sha256(), nullptr);
  // Two hex digits for each of the 32 bytes, plus the terminator, make 65.
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, digest, len);
  EXPECT_STREQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
