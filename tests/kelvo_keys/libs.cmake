set(VELMO_TEST_LIBS kelvo_keys velmo::x11 velmo::xtst)
set(VELMO_TEST_PROPERTIES RUN_SERIAL TRUE)
