set(VELMO_TEST_LIBS velmo_x11_key_grab velmo::x11)
