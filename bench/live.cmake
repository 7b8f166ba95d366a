# Live transcript figures: audio reduction per second of 48 kHz audio, merge cost per final.
find_package(benchmark REQUIRED)
add_executable(kt_live_bench ${CMAKE_CURRENT_LIST_DIR}/LiveBench.cpp)
target_link_libraries(kt_live_bench PRIVATE kt_live benchmark::benchmark)

# Echo cancellation on the live stream, on real speech: echo reduction, double talk, CPU per second.
add_executable(kt_bench_echo ${CMAKE_CURRENT_LIST_DIR}/EchoBench.cpp ${PROJECT_SOURCE_DIR}/tests/live/EchoScene.cpp)
target_include_directories(kt_bench_echo PRIVATE ${PROJECT_SOURCE_DIR}/tests)
target_link_libraries(kt_bench_echo PRIVATE kt_live kt_platform_webrtc PkgConfig::SNDFILE)
