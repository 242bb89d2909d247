// Preloaded into a test interpreter: a wall clock stopped at the instant the test
// chooses (nanoseconds since the epoch), so a sample's timestamp is known exactly.
#include <dlfcn.h>
#include <time.h>

#include <cstdlib>

extern "C" __attribute__((visibility("default"))) int clock_gettime(clockid_t clock,
                                                                    struct timespec* time) {
  using ClockGettime = int (*)(clockid_t, struct timespec*);
  static const auto real = reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, "clock_gettime"));
  const char* fixed = std::getenv("QUORVEL_TEST_REALTIME_NS");
  if (clock != CLOCK_REALTIME || fixed == nullptr) {
    return real(clock, time);
  }
  const long long nanoseconds = std::atoll(fixed);
  time->tv_sec = static_cast<time_t>(nanoseconds / 1000000000LL);
  time->tv_nsec = static_cast<long>(nanoseconds % 1000000000LL);
  return 0;
}
