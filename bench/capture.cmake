# Audio capture and mixdown benchmarks.
find_package(benchmark REQUIRED)

add_library(kt_bench_capture_support STATIC ${CMAKE_CURRENT_LIST_DIR}/capture/BenchSupport.cpp)
target_include_directories(kt_bench_capture_support PUBLIC ${CMAKE_CURRENT_LIST_DIR})
target_link_libraries(kt_bench_capture_support PUBLIC kt_capture)

# Mixdown and loudness series against the ffmpeg and sox programs; peak memory in recording length.
add_executable(kt_bench_mixdown ${CMAKE_CURRENT_LIST_DIR}/capture/MixdownBench.cpp)
target_link_libraries(kt_bench_mixdown PRIVATE kt_bench_capture_support)
target_compile_definitions(kt_bench_mixdown PRIVATE TALLYWICK_BIN="$<TARGET_FILE:tallywick>")
add_dependencies(kt_bench_mixdown tallywick)

# The capture write path per 10 ms buffer (Google Benchmark).
add_executable(kt_bench_write_path ${CMAKE_CURRENT_LIST_DIR}/capture/WritePathBench.cpp)
target_link_libraries(kt_bench_write_path PRIVATE kt_bench_capture_support kt_platform_manual benchmark::benchmark)

# Four hours of audio through the capture write path, the stop's mixdown and levels; time, memory, lengths.
add_executable(kt_bench_long_recording ${CMAKE_CURRENT_LIST_DIR}/capture/LongRecordingBench.cpp)
target_link_libraries(kt_bench_long_recording PRIVATE kt_bench_capture_support kt_platform_manual kt_backend PkgConfig::SNDFILE)

# The mix made while recording: stop latency against the offline path, CPU while recording.
add_executable(kt_bench_progressive ${CMAKE_CURRENT_LIST_DIR}/capture/ProgressiveBench.cpp)
target_link_libraries(kt_bench_progressive PRIVATE kt_bench_capture_support kt_platform_manual kt_backend)
