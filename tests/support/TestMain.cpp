#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

#if defined(__SANITIZE_ADDRESS__)
// The leak check must not follow the dynamic thread-local blocks of a library loaded at
// run time (the scan engine): this compiler's sanitizer reads them from stale loader
// records and crashes at exit. Those blocks hold plain values only.
extern "C" const char* __asan_default_options() { return "intercept_tls_get_addr=0"; }
#endif

int main(int argc, char** argv) {
  // Dates in tests are read in one fixed zone.
  setenv("TZ", "UTC", 1);
  tzset();
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
