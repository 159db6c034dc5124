# The URL loading layer, measured against curl_multi_baseline and the curl command line.
add_executable(bench_urlsession ${CMAKE_CURRENT_LIST_DIR}/bench_urlsession.cpp)
target_link_libraries(bench_urlsession PRIVATE dz_base platform_urlsession)
