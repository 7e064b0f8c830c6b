# Peer JSON tokenizers for json_bench, each only when its package is found;
# without any of them the benchmark still builds with kel_json alone.
if(TARGET json_bench)
  target_sources(json_bench PRIVATE ${CMAKE_CURRENT_LIST_DIR}/json_peers.cpp)
  target_compile_definitions(json_bench PRIVATE KEL_BENCH_JSON_PEERS)

  find_path(KEL_BENCH_JSMN_INCLUDE jsmn.h)
  if(KEL_BENCH_JSMN_INCLUDE)
    target_include_directories(json_bench SYSTEM PRIVATE ${KEL_BENCH_JSMN_INCLUDE})
    target_compile_definitions(json_bench PRIVATE KEL_BENCH_HAVE_JSMN)
  endif()

  find_package(RapidJSON CONFIG QUIET)
  find_path(KEL_BENCH_RAPIDJSON_INCLUDE rapidjson/reader.h HINTS ${RapidJSON_INCLUDE_DIRS})
  if(KEL_BENCH_RAPIDJSON_INCLUDE)
    target_include_directories(json_bench SYSTEM PRIVATE ${KEL_BENCH_RAPIDJSON_INCLUDE})
    target_compile_definitions(json_bench PRIVATE KEL_BENCH_HAVE_RAPIDJSON)
  endif()

  find_package(simdjson CONFIG QUIET)
  if(TARGET simdjson::simdjson)
    target_link_libraries(json_bench PRIVATE simdjson::simdjson)
    target_compile_definitions(json_bench PRIVATE KEL_BENCH_HAVE_SIMDJSON)
  endif()
endif()
