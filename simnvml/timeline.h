// A reading over simulated time: a constant, or keyframes joined by straight lines,
// held after the last one or repeated with a period.
#pragma once

#include <utility>
#include <vector>

namespace simnvml {

class Track {
 public:
  Track() = default;
  explicit Track(double constant) : points_{{0.0, constant}}, first_(constant) {}
  // `points` are (seconds, value), ascending in time and starting at 0. A `period`
  // above 0 repeats them; it must not be shorter than the last point's time.
  Track(std::vector<std::pair<double, double>> points, double period);

  bool constant() const { return constant_; }
  // The value at time 0: all there is to a constant track.
  double first() const { return first_; }
  // The value at `seconds`; constant before the first point.
  double at(double seconds) const;
  // The highest value it takes: straight lines peak at their points.
  double highest() const;
  // The area under the track from 0 to `seconds` (value × seconds).
  double integral(double seconds) const;

 private:
  double integral_once(double seconds) const;

  std::vector<std::pair<double, double>> points_{{0.0, 0.0}};
  double period_ = 0;
  bool constant_ = true;
  double first_ = 0;
};

}  // namespace simnvml
