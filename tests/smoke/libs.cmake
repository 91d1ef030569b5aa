set(VELMO_TEST_LIBS velmo::sqlite3 velmo::curl velmo::httplib velmo::archive velmo::opencc
  velmo::pcre2 velmo::icu_uc velmo::icu_i18n velmo::sodium velmo::secret velmo::gtk velmo::webkit
  velmo::pulse_simple velmo::pulse OpenSSL::Crypto)
set(VELMO_TEST_PROPERTIES RUN_SERIAL TRUE)  # the microphone test shares the sound server
