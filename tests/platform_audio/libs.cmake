set(VELMO_TEST_PROPERTIES RUN_SERIAL TRUE)  # they share the test desktop's sound server
