extern "C" int torma_tests_no_job_marker() { return 1; }
