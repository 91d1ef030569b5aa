set(VELMO_TEST_LIBS velmo_test_page_assets OpenSSL::Crypto)
