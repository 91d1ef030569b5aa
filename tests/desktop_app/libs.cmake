set(VELMO_TEST_LIBS velmo::x11 velmo::httplib)
