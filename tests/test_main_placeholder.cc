// Keeps the test binary buildable; the suites are tests/*_test.cc.
