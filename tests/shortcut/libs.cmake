set(VELMO_TEST_LIBS kelvo_keys velmo_global_shortcut velmo::xtst velmo::gtk)
set(VELMO_TEST_PROPERTIES RUN_SERIAL TRUE)
