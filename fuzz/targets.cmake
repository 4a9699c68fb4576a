# Every libFuzzer target: fuzz/<name>.cpp, seeds in fuzz/corpus/<name>.
set(BARKLINE_FUZZ_TARGETS http_request range_header request_body config_json enroll_json
  update_feed version_sequence)
