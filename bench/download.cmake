# A benchmark that drives pelmo-host with the unit tests' helpers.
function(pelmo_host_bench name source)
  add_executable(${name} ${source} ${CMAKE_SOURCE_DIR}/tests/unit/support_process.cpp)
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests/unit)
  target_link_libraries(${name} PRIVATE pelmo_shell)
  target_compile_definitions(${name} PRIVATE
    PELMO_HOST_BINARY="$<TARGET_FILE:pelmo-host>"
    PELMO_FIXTURES_DIR="${CMAKE_SOURCE_DIR}/tests/fixtures")
  add_dependencies(${name} pelmo-host)
endfunction()

# Benchmarks of the download engine; built with the tests, run by hand (bench/download_bench.sh).
pelmo_host_bench(pelmo_download_bench ${CMAKE_CURRENT_LIST_DIR}/download_bench.cpp)

# Output without line feeds: drain time and peak memory of one long line, cancel latency under "\r"
# progress. Fake tools only. Run by hand: build/pelmo_reader_bench [RUNS] [MiB ...]
add_executable(pelmo_reader_bench ${CMAKE_CURRENT_LIST_DIR}/reader_bench.cpp)
target_link_libraries(pelmo_reader_bench PRIVATE pelmo_shell)

# Tool downloads through pelmo-host: time and peak memory of refused and large installs. Run by
# hand: build/pelmo_tools_download_bench [MiB]
pelmo_host_bench(pelmo_tools_download_bench ${CMAKE_CURRENT_LIST_DIR}/tools_download_bench.cpp)

# The removal of a download's private folder with a large part inside, as a stop or a quit does
# it. Run by hand: build/pelmo_private_folder_bench [MiB] [RUNS] [FOLDER]
add_executable(pelmo_private_folder_bench ${CMAKE_CURRENT_LIST_DIR}/private_folder_bench.cpp)
target_link_libraries(pelmo_private_folder_bench PRIVATE pelmo_shell)

# Bounded reads: JSON parse time of many small objects, then time and peak memory of pelmo-host on
# outsize release answers, settings files, request lines and update answers. Run by hand:
# build/pelmo_bounds_bench [parse|host|all] [before-8]
pelmo_host_bench(pelmo_bounds_bench ${CMAKE_CURRENT_LIST_DIR}/bounds_bench.cpp)
target_sources(pelmo_bounds_bench PRIVATE ${CMAKE_SOURCE_DIR}/tests/unit/update_support.cpp)
