set(VELMO_TEST_LIBS velmo::httplib OpenSSL::SSL OpenSSL::Crypto)
