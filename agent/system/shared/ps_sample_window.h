// The last five values of a utilisation series, for the process snapshot
// collector's trigger. Plain value type without a lock of its own.
#pragma once

#include <array>
#include <cstddef>

namespace vestro {

class SampleWindow {
 public:
  static constexpr size_t kSize = 5;

  // Stores `v` over the oldest value once the window is full.
  void push(double v) {
    vals_[pos_] = v;
    pos_ = (pos_ + 1) % kSize;
    if (count_ < kSize) ++count_;
  }
  bool full() const { return count_ == kSize; }
  size_t count() const { return count_; }
  // The mean of the five slots (meaningful once full).
  double average() const {
    double sum = 0;
    for (double v : vals_) sum += v;
    return sum / static_cast<double>(kSize);
  }

 private:
  std::array<double, kSize> vals_{};
  size_t count_ = 0;
  size_t pos_ = 0;
};

}  // namespace vestro
