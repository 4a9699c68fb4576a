# Every libFuzzer target: fuzz/<name>.cpp, seeds in fuzz/corpus/<name>.
set(BARKLINE_FUZZ_TARGETS http_request range_header request_body config_json enroll_json)
# The update feed's reader and the version sequence, once the updater is in the tree.
if(EXISTS ${CMAKE_CURRENT_LIST_DIR}/../updater/feed.h)
  list(APPEND BARKLINE_FUZZ_TARGETS update_feed version_sequence)
endif()
