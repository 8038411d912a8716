# The floor program bench/load-replay.sh compares wmihost with (not a Google Benchmark).
add_executable(replay_floor ${CMAKE_CURRENT_SOURCE_DIR}/floor/floor.cpp)
