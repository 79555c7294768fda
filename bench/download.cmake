# Benchmarks of the download engine; built with the tests, run by hand (bench/download_bench.sh).
add_executable(pelmo_download_bench ${CMAKE_CURRENT_LIST_DIR}/download_bench.cpp
  ${CMAKE_SOURCE_DIR}/tests/unit/support_process.cpp)
target_include_directories(pelmo_download_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/unit)
target_link_libraries(pelmo_download_bench PRIVATE pelmo_shell)
target_compile_definitions(pelmo_download_bench PRIVATE
  PELMO_HOST_BINARY="$<TARGET_FILE:pelmo-host>"
  PELMO_FIXTURES_DIR="${CMAKE_SOURCE_DIR}/tests/fixtures")
add_dependencies(pelmo_download_bench pelmo-host)

# Output without line feeds: drain time and peak memory of one long line, cancel latency under "\r"
# progress. Fake tools only. Run by hand: build/pelmo_reader_bench [RUNS] [MiB ...]
add_executable(pelmo_reader_bench ${CMAKE_CURRENT_LIST_DIR}/reader_bench.cpp)
target_link_libraries(pelmo_reader_bench PRIVATE pelmo_shell)
