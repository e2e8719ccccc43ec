// cron_next: the next runs of cron expressions, for the comparison with an
// independent implementation (cron_oracle_test.py). Reads requests from
// standard input, one a line: "START COUNT EXPRESSION" with START in seconds
// since the epoch; answers each with a line of up to COUNT instants, each
// strictly after the one before (fewer when the search ends), or with
// "refused: REASON". Local time is the TZ environment variable's.
#include <cstdlib>
#include <iostream>
#include <sstream>
#include <string>

#include "CronExpression.h"

int main() {
  std::string line;
  int requests = 0;
  while (std::getline(std::cin, line)) {
    // Bounded like every input: the test sends a few thousand requests.
    if (++requests > 100000 || line.size() > 4096) return 2;
    std::istringstream fields(line);
    long long start = 0;
    int count = 0;
    if (!(fields >> start >> count) || count < 0 || count > 1000) {
      std::cerr << "cron_next: bad request: " << line << "\n";
      return 2;
    }
    std::string expression;
    std::getline(fields >> std::ws, expression);
    std::string error;
    const std::optional<CronExpression> cron = CronExpression::Parse(expression, &error);
    if (!cron) {
      std::cout << "refused: " << error << "\n";
      continue;
    }
    std::time_t from = static_cast<std::time_t>(start);
    const char* separator = "";
    for (int k = 0; k < count; ++k) {
      const std::optional<std::time_t> next = cron->NextAfter(from);
      if (!next) break;
      std::cout << separator << static_cast<long long>(*next);
      separator = " ";
      from = *next;
    }
    std::cout << "\n";
  }
  return 0;
}
