// The progress bar of a run on a terminal, and the clock of its summary.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>

namespace gridmesh::terrain {

// Seconds since it was made, for the summary.
class Stopwatch {
 public:
  double Seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// A one-line bar on stderr, drawn only once a run has taken a moment.
class ProgressBar {
 public:
  explicit ProgressBar(bool enabled) : enabled_(enabled), start_(Clock::now()) {}
  ~ProgressBar() { Clear(); }
  ProgressBar(const ProgressBar&) = delete;
  ProgressBar& operator=(const ProgressBar&) = delete;

  // Later updates fill the bar from `begin` to `end` (shares of it): the
  // reading its first part, then the job and the writing the rest.
  void Span(double begin, double end) {
    begin_ = begin;
    end_ = end;
  }

  void Update(int64_t completed, int64_t total) {
    if (!enabled_ || total <= 0) return;
    if (!shown_ && Clock::now() - start_ < std::chrono::milliseconds(300)) return;
    constexpr int kWidth = 40;
    const double share =
        begin_ + std::clamp(static_cast<double>(completed) / total, 0.0, 1.0) * (end_ - begin_);
    const int filled = static_cast<int>(share * kWidth);
    std::string bar(static_cast<size_t>(filled), '#');
    bar.append(static_cast<size_t>(kWidth - filled), '-');
    std::fprintf(stderr, "\rgridmesh: [%s] %3d%%", bar.c_str(), static_cast<int>(share * 100));
    std::fflush(stderr);
    shown_ = true;
  }

  void Clear() {
    if (shown_) {
      std::fputs("\r\033[K", stderr);
      std::fflush(stderr);
      shown_ = false;
    }
  }

 private:
  using Clock = std::chrono::steady_clock;
  bool enabled_;
  bool shown_ = false;
  Clock::time_point start_;
  double begin_ = 0.0;
  double end_ = 1.0;
};

}  // namespace gridmesh::terrain
