set(VELMO_TEST_LIBS velmo::httplib velmo::archive velmo::sodium)
