set(VELMO_TEST_LIBS velmo::httplib)
