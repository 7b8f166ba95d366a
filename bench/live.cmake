# Live transcript figures: audio reduction per second of 48 kHz audio, merge cost per final.
find_package(benchmark REQUIRED)
add_executable(kt_live_bench ${CMAKE_CURRENT_LIST_DIR}/LiveBench.cpp)
target_link_libraries(kt_live_bench PRIVATE kt_live benchmark::benchmark)
