set(VELMO_TEST_LIBS kelvo_keys velmo::x11 velmo::xtst)
