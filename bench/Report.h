// Report: the one table that kestrova-bench prints, and the lines about the
// machine above it.
//
// A Table owns its rows; Print writes them with aligned columns. Each row
// holds our figure, the reference it is held against, their ratio and the
// goal for that ratio (or for the figure itself). Not thread-safe: the main
// thread fills and prints it.
#pragma once

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

namespace bench {

// A bound that a ratio (or, with onFigure, the figure itself) must meet.
struct Goal {
  enum class Kind { None, AtMost, AtLeast };
  Kind kind = Kind::None;
  double bound = 0;
  bool onFigure = false;

  static Goal None() { return {}; }
  static Goal RatioAtMost(double bound) { return {Kind::AtMost, bound, false}; }
  static Goal RatioAtLeast(double bound) { return {Kind::AtLeast, bound, false}; }
  static Goal FigureAtMost(double bound) { return {Kind::AtMost, bound, true}; }
};

struct Row {
  std::string measure;
  std::optional<double> ours;
  std::optional<double> reference;
  Goal goal;
  int decimals = 1;
  std::string note;  // shown in place of a missing reference
};

class Table {
 public:
  void Section(const std::string& title);
  void Add(const Row& row);
  void Print(std::FILE* out) const;

 private:
  struct Line {
    bool section = false;
    std::vector<std::string> cells;
  };
  std::vector<Line> lines_;
};

// "2 CPUs, AMD EPYC ..." from sysconf and /proc/cpuinfo.
std::string DescribeMachine();
// Fixed-point text of value with decimals digits after the point.
std::string Fixed(double value, int decimals);

}  // namespace bench
