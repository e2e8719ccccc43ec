/*
 * Formats benchmark results as a text table and describes the machine they came from. Table::Add
 * turns a row into finished strings at once, working out ratio and verdict, and Print later
 * measures the stored strings to align them, so nothing is computed from figures at print time.
 * The column enum indexes the headings, the alignment flags and the cells of a row alike.
 */
#include "Report.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace bench {

namespace {

// kColumns counts the entries before it and sizes the arrays; a new column goes ahead of it and
// needs a heading, an alignment flag and a cell in Table::Add.
enum Column { kMeasure, kOurs, kReference, kRatio, kGoal, kMet, kNote, kColumns };
const char* const kHeadings[kColumns] = {"measure", "ours", "reference", "ours/ref", "goal", "met", ""};
// Figures are right-aligned, texts left-aligned.
const bool kRightAligned[kColumns] = {false, true, true, true, false, false, false};

std::string GoalText(const Goal& goal) {
  if (goal.kind == Goal::Kind::None) return "";
  const std::string subject = goal.onFigure ? "" : "ratio ";
  const std::string relation = goal.kind == Goal::Kind::AtMost ? "<= " : ">= ";
  std::ostringstream bound;
  bound << goal.bound;
  return subject + relation + bound.str();
}

// The bound is inclusive; a figure that could not be formed gives a question mark, not a failure.
std::string MetText(const Goal& goal, std::optional<double> figure) {
  if (goal.kind == Goal::Kind::None) return "";
  if (!figure) return "?";
  const bool met = goal.kind == Goal::Kind::AtMost ? *figure <= goal.bound : *figure >= goal.bound;
  return met ? "yes" : "NO";
}

}  // namespace

std::string Fixed(double value, int decimals) {
  std::ostringstream text;
  text.setf(std::ios::fixed);
  text.precision(decimals);
  text << value;
  return text.str();
}

// A section line has a single cell, so Print must not index it by column.
void Table::Section(const std::string& title) { lines_.push_back(Line{true, {title}}); }

void Table::Add(const Row& row) {
  std::optional<double> ratio;
  if (row.ours && row.reference && *row.reference > 0) ratio = *row.ours / *row.reference;
  // Judged unrounded: a ratio of 1.004 against a bound of at most 1 prints as 1.00 and still gets
  // NO.
  const std::optional<double> judged = row.goal.onFigure ? row.ours : ratio;
  Line line;
  line.cells.resize(kColumns);
  line.cells[kMeasure] = row.measure;
  line.cells[kOurs] = row.ours ? Fixed(*row.ours, row.decimals) : "-";
  line.cells[kReference] = row.reference ? Fixed(*row.reference, row.decimals) : "-";
  line.cells[kRatio] = ratio ? Fixed(*ratio, 2) : "-";
  line.cells[kGoal] = GoalText(row.goal);
  line.cells[kMet] = MetText(row.goal, judged);
  line.cells[kNote] = row.note;
  lines_.push_back(line);
}

void Table::Print(std::FILE* out) const {
  std::size_t widths[kColumns];
  for (int c = 0; c < kColumns; ++c) widths[c] = std::string(kHeadings[c]).size();
  for (const Line& line : lines_) {
    if (line.section) continue;
    for (int c = 0; c < kColumns; ++c) widths[c] = std::max(widths[c], line.cells[c].size());
  }
  auto printCells = [&](const std::vector<std::string>& cells) {
    std::string text;
    for (int c = 0; c < kColumns; ++c) {
      const std::string& cell = cells[c];
      // Cannot wrap below zero: widths covers the headings and the cells of each row.
      const std::string pad(widths[c] - cell.size(), ' ');
      text += kRightAligned[c] ? pad + cell : cell + (c + 1 < kColumns ? pad : "");
      if (c + 1 < kColumns) text += "  ";
    }
    while (!text.empty() && text.back() == ' ') text.pop_back();
    std::fprintf(out, "%s\n", text.c_str());
  };
  printCells(std::vector<std::string>(kHeadings, kHeadings + kColumns));
  for (const Line& line : lines_) {
    if (line.section) {
      std::fprintf(out, "-- %s\n", line.cells[0].c_str());
    } else {
      printCells(line.cells);
    }
  }
  std::fflush(out);
}

std::string DescribeMachine() {
  const long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  std::string model = "unknown CPU";
  while (std::getline(in, line)) {
    // x86 says "model name", some other machines "cpu model".
    if (line.rfind("model name", 0) != 0 && line.rfind("cpu model", 0) != 0) continue;
    const std::size_t colon = line.find(':');
    // Skips the colon and the blank after it; the length test keeps substr from throwing on a line
    // that ends at the colon.
    if (colon != std::string::npos && colon + 2 <= line.size()) model = line.substr(colon + 2);
    break;
  }
  return std::to_string(cpus) + " CPUs online (nproc), " + model;
}

}  // namespace bench
