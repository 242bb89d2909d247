// The sample time as Python sees it: a naive datetime in the local time zone in
// force at the call, with `fold` set as datetime.fromtimestamp sets it, so that the
// repeated hour of a daylight-saving change converts back to the right instant.
#pragma once

#include <pybind11/pybind11.h>
// Python's datetime C interface, after Python.h.
#include <datetime.h>

#include <chrono>
#include <ctime>
#include <mutex>

namespace quorvel {

// The local wall-clock time of `time` and, written as if it were UTC, its seconds.
// localtime() reads the time zone afresh on every call; its static result is
// guarded by one process-wide mutex.
inline bool local_time(std::time_t time, std::tm& local, long long& wall_seconds) {
  static std::mutex mutex;
  const std::lock_guard lock(mutex);
  // NOLINTNEXTLINE(concurrency-mt-unsafe): the mutex guards it; localtime_r keeps an old TZ.
  const std::tm* result = std::localtime(&time);
  if (result == nullptr) {
    return false;
  }
  local = *result;
  std::tm copy = *result;
  wall_seconds = timegm(&copy);
  return true;
}

// 1 when `time` falls in the second pass of a wall-clock hour repeated by a
// backward change of the UTC offset, as CPython decides it: the offset a day
// earlier shows the size of the change, and a time that many seconds earlier
// shows the same wall clock.
inline int fold_of(std::time_t time, long long wall_seconds) {
  constexpr long long kDay = 24LL * 60 * 60;
  std::tm unused{};
  long long probe = 0;
  if (!local_time(static_cast<std::time_t>(time - kDay), unused, probe)) {
    return 0;
  }
  const long long transition = wall_seconds - probe - kDay;
  if (transition >= 0 || !local_time(static_cast<std::time_t>(time + transition), unused, probe)) {
    return 0;
  }
  return probe == wall_seconds ? 1 : 0;
}

}  // namespace quorvel

namespace pybind11::detail {

template <typename Duration>
struct type_caster<std::chrono::time_point<std::chrono::system_clock, Duration>> {
  using TimePoint = std::chrono::time_point<std::chrono::system_clock, Duration>;
  static constexpr auto name = const_name("datetime.datetime");

  static handle cast(const TimePoint& source, return_value_policy /*policy*/, handle /*parent*/) {
    using namespace std::chrono;
    if (PyDateTimeAPI == nullptr) {
      PyDateTime_IMPORT;
      if (PyDateTimeAPI == nullptr) {
        throw error_already_set();
      }
    }
    // Microseconds cut, never rounded up; taken off first so that the whole
    // seconds of a time before the epoch round the same way.
    auto micro = duration_cast<duration<int, std::micro>>(source.time_since_epoch() % seconds(1));
    if (micro.count() < 0) {
      micro += seconds(1);
    }
    const std::time_t whole =
        system_clock::to_time_t(time_point_cast<system_clock::duration>(source - micro));
    std::tm local{};
    long long wall_seconds = 0;
    if (!quorvel::local_time(whole, local, wall_seconds)) {
      throw cast_error("Unable to represent system_clock in local time");
    }
    return PyDateTime_FromDateAndTimeAndFold(local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                             local.tm_hour, local.tm_min, local.tm_sec,
                                             micro.count(), quorvel::fold_of(whole, wall_seconds));
  }
};

}  // namespace pybind11::detail
