// Preloaded into a test interpreter: a wall clock stopped at the instant the test
// chooses (nanoseconds since the epoch), so a sample's timestamp is known exactly.
#include <dlfcn.h>

#include <cstdlib>
#include <ctime>

extern "C" __attribute__((visibility("default"))) int clock_gettime(clockid_t clock_id,
                                                                    struct timespec* tp) {
  using ClockGettime = int (*)(clockid_t, struct timespec*);
  static const auto real = reinterpret_cast<ClockGettime>(dlsym(RTLD_NEXT, "clock_gettime"));
  const char* fixed = std::getenv("QUORVEL_TEST_REALTIME_NS");
  if (clock_id != CLOCK_REALTIME || fixed == nullptr) {
    return real(clock_id, tp);
  }
  const long long nanoseconds = std::strtoll(fixed, nullptr, 10);
  tp->tv_sec = static_cast<time_t>(nanoseconds / 1000000000LL);
  tp->tv_nsec = static_cast<long>(nanoseconds % 1000000000LL);
  return 0;
}
