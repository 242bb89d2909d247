// A reading over simulated time: a constant, or keyframes joined by straight lines,
// held after the last one or repeated with a period.
#pragma once

#include <utility>
#include <vector>

namespace simnvml {

class Track {
 public:
  Track() = default;
  explicit Track(double constant) : points_{{0.0, constant}} {}
  // `points` are (seconds, value), ascending in time and starting at 0. A `period`
  // above 0 repeats them; it must not be shorter than the last point's time.
  Track(std::vector<std::pair<double, double>> points, double period);

  bool constant() const { return points_.size() == 1; }
  // The value of a constant track, without the search.
  double first() const { return points_.front().second; }
  // The value at `seconds`; constant before the first point.
  double at(double seconds) const;
  // The area under the track from 0 to `seconds` (value × seconds).
  double integral(double seconds) const;

 private:
  double integral_once(double seconds) const;

  std::vector<std::pair<double, double>> points_{{0.0, 0.0}};
  double period_ = 0;
};

}  // namespace simnvml
