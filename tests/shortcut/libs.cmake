set(VELMO_TEST_LIBS kelvo_keys)
