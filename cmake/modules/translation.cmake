# Local translation: the Marian model on Eigen, the tokenizer (Oniguruma, ICU).
target_link_libraries(velmo_app_lib PUBLIC velmo::eigen3 velmo::onig velmo::icu_uc)
