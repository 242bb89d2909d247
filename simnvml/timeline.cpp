#include "timeline.h"

#include <algorithm>
#include <cmath>

namespace simnvml {

Track::Track(std::vector<std::pair<double, double>> points, double period)
    : points_(std::move(points)),
      period_(period),
      constant_(points_.size() == 1),
      first_(points_.front().second) {}

double Track::at(double seconds) const {
  if (period_ > 0) {
    seconds = std::fmod(seconds, period_);
  }
  if (seconds <= points_.front().first) {
    return points_.front().second;
  }
  for (std::size_t i = 1; i < points_.size(); ++i) {
    const auto& [t1, v1] = points_[i];
    if (seconds <= t1) {
      const auto& [t0, v0] = points_[i - 1];
      return v0 + (v1 - v0) * (seconds - t0) / (t1 - t0);
    }
  }
  // Past the last point: held, or on the way back to the first one when repeating.
  const auto& [last_time, last_value] = points_.back();
  if (period_ > last_time) {
    const double first_value = points_.front().second;
    return last_value + (first_value - last_value) * (seconds - last_time) / (period_ - last_time);
  }
  return last_value;
}

double Track::highest() const {
  double value = first_;
  for (const auto& point : points_) {
    value = std::max(value, point.second);
  }
  return value;
}

// Exact for straight segments: each contributes its trapezoid.
double Track::integral_once(double seconds) const {
  double area = 0;
  double previous_time = 0;
  double previous_value = at(0);
  auto add_until = [&](double time, double value) {
    area += (previous_value + value) / 2 * (time - previous_time);
    previous_time = time;
    previous_value = value;
  };
  for (const auto& [time, value] : points_) {
    if (time >= seconds) {
      break;
    }
    add_until(time, value);
  }
  add_until(seconds, at(seconds));
  return area;
}

double Track::integral(double seconds) const {
  if (seconds <= 0) {
    return 0;
  }
  if (constant()) {
    return points_.front().second * seconds;
  }
  if (period_ <= 0) {
    return integral_once(seconds);
  }
  const double cycles = std::floor(seconds / period_);
  return cycles * integral_once(period_) + integral_once(seconds - cycles * period_);
}

}  // namespace simnvml
