// The libcurl client over TLS against a local server with a certificate made for the test.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "utils/http_client/local_server.h"
#include "utils/http_client_curl.h"

namespace velmo_app_lib::utils {
namespace {

using namespace std::chrono_literals;

// A self-signed certificate for 127.0.0.1 with its key.
struct TestCertificate {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_EC_gen("P-256"), &EVP_PKEY_free};
  std::unique_ptr<X509, decltype(&X509_free)> cert{X509_new(), &X509_free};
  std::string pem;

  TestCertificate() {
    X509* c = cert.get();
    // The field counts from zero, so 2 means X.509 version 3, which extensions require.
    X509_set_version(c, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(c), 1);
    // Valid from an hour ago to an hour ahead, so it is already in force when the test connects.
    X509_gmtime_adj(X509_getm_notBefore(c), -3600);
    X509_gmtime_adj(X509_getm_notAfter(c), 3600);
    X509_NAME* name = X509_get_subject_name(c);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
    // Issuer equals subject, which makes the certificate its own root.
    X509_set_issuer_name(c, name);
    X509_set_pubkey(c, key.get());
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, c, c, nullptr, nullptr, 0);
    // The client connects by IP address, so the address must be in the subject alternative name.
    // CA:TRUE lets the same certificate act as the trust anchor.
    for (const auto& [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1"},
                                     std::pair{NID_basic_constraints, "CA:TRUE"}}) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
      // Adds a copy, so ext is still ours to free.
      X509_add_ext(c, ext, -1);
      X509_EXTENSION_free(ext);
    }
    // The signature covers all fields above, so it has to come after them.
    X509_sign(c, key.get(), EVP_sha256());
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), &BIO_free);
    PEM_write_bio_X509(bio.get(), c);
    char* data = nullptr;
    // data points into the BIO's own buffer, so the text is copied out before bio is destroyed.
    const long len = BIO_get_mem_data(bio.get(), &data);
    pem.assign(data, static_cast<std::size_t>(len));
  }
};

// Reports every variable as unset, which keeps the machine's environment out of the test.
EnvLookup no_env() {
  return [](const char*) { return std::optional<std::string>(); };
}

TEST(CurlHttpClientTls, VerifiesThePeerAndStillDetectsStalls) {
  TestCertificate certificate;
  // The constructor does not report OpenSSL failures, so a missing key or empty PEM is caught
  // here.
  ASSERT_TRUE(certificate.key && !certificate.pem.empty());
  velmo_test::LocalServer server(
      std::make_unique<httplib::SSLServer>(certificate.cert.get(), certificate.key.get()), "https");
  server.server().Get("/hello", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("secure hello", "text/plain");
  });
  server.server().Get("/silent", [&](const httplib::Request&, httplib::Response& res) {
    // The test never opens the gate, so this handler waits until the server's destructor does, or
    // for the 20 second default.
    server.wait_gate();
    res.set_content("late", "text/plain");
  });
  server.start();

  // The system's trust store does not know the certificate.
  CurlHttpClient untrusting(CurlHttpClientOptions{{}, no_env(), {}});
  auto res = untrusting.send(HttpRequest{.url = server.url("/hello")});
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().kind, HttpErrorKind::Tls) << res.error().message;

  // Same server and URL as before; only the added PEM differs, so success here shows that the
  // earlier failure was about trust.
  CurlHttpClient trusting(CurlHttpClientOptions{{}, no_env(), certificate.pem});
  res = trusting.send(HttpRequest{.url = server.url("/hello")});
  ASSERT_TRUE(res.has_value()) << res.error().message;
  EXPECT_EQ(res->body, "secure hello");

  // 300 ms is far below the gate's 20 seconds, so the client gives up long before "late" could be
  // sent.
  res = trusting.send(HttpRequest{.url = server.url("/silent"), .stall_timeout = 300ms});
  ASSERT_FALSE(res.has_value());
  EXPECT_EQ(res.error().kind, HttpErrorKind::Stalled) << res.error().message;
}

}  // namespace
}  // namespace velmo_app_lib::utils
