set(VELMO_TEST_LIBS sonvek)
