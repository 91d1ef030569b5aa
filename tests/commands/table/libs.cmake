set(VELMO_TEST_LIBS velmo::httplib velmo::archive OpenSSL::Crypto)
