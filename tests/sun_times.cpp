// sun_times: sunrise and sunset as the server computes them, for the
// comparison with an independent implementation (sun_oracle_test.py). Reads
// requests from standard input, one a line: "LATITUDE LONGITUDE YEAR MONTH
// DAY" (degrees as the server reads them); answers each with "SUNRISE
// SUNSET", each in seconds since the epoch or "polar-day" / "polar-night"
// when the date has no such event. Dates are local: the TZ environment
// variable's.
#include <iostream>
#include <sstream>
#include <string>

#include "SunTimes.h"

namespace {

std::string Shown(const SunTime& sun) {
  switch (sun.day) {
    case SunDay::PolarDay: return "polar-day";
    case SunDay::PolarNight: return "polar-night";
    case SunDay::Normal: break;
  }
  return std::to_string(static_cast<long long>(sun.at));
}

}  // namespace

int main() {
  std::string line;
  int requests = 0;
  while (std::getline(std::cin, line)) {
    // Bounded like every input: the test sends a few dozen requests.
    if (++requests > 10000 || line.size() > 256) return 2;
    std::istringstream fields(line);
    std::string latitudeText, longitudeText;
    int year = 0, month = 0, day = 0;
    if (!(fields >> latitudeText >> longitudeText >> year >> month >> day)) {
      std::cerr << "sun_times: bad request: " << line << "\n";
      return 2;
    }
    const std::optional<double> latitude = ParseDegrees(latitudeText, 90);
    const std::optional<double> longitude = ParseDegrees(longitudeText, 180);
    if (!latitude || !longitude) {
      std::cerr << "sun_times: bad place: " << line << "\n";
      return 2;
    }
    const Place place{*latitude, *longitude};
    std::cout << Shown(SunEventOn(SunEvent::Sunrise, place, year, month, day)) << " "
              << Shown(SunEventOn(SunEvent::Sunset, place, year, month, day)) << std::endl;
  }
  return 0;
}
