# Text rules: regular expressions, Unicode case mapping and properties, Chinese script tables.
target_link_libraries(velmo_app_lib PUBLIC velmo::pcre2 velmo::icu_uc velmo::icu_i18n velmo::opencc)
