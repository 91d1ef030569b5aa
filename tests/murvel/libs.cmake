set(VELMO_TEST_LIBS murvel)
