// The compile that makes a test folder's precompiled headers
// (tarnel_test_directory in tests/CMakeLists.txt): the headers are all it holds.
