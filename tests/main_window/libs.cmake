set(VELMO_TEST_LIBS velmo::x11 velmo::xtst velmo::httplib OpenSSL::Crypto)
set(VELMO_TEST_PROPERTIES RUN_SERIAL TRUE)  # they type into the shared test display
