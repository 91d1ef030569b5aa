add_executable(bench_model_download "${CMAKE_CURRENT_SOURCE_DIR}/model_download_main.cpp")
target_link_libraries(bench_model_download PRIVATE velmo_app_lib)
