// HttpBench: kestrova-gateway's HTTP front end under load, beside
// libmicrohttpd's own minimal handler in the same run, and the time from a
// change made at a simulated board to its event on the gateway's stream.
//
// MeasureHttp owns the gateway child process (and its temporary settings and
// users files) and the reference daemon for the length of the call; both are
// gone when it returns. Runs on the main thread.
#pragma once

#include <map>
#include <string>
#include <utility>

#include "Loads.h"
#include "Report.h"
#include "ServerUnderTest.h"

namespace bench {

struct HttpFigures {
  // ("read" or "switch", clients) -> requests per second through the gateway
  std::map<std::pair<std::string, int>, double> gateway;
  std::map<int, double> minimal;  // clients -> requests/s of the library's minimal handler
  Percentiles eventMs;            // change at a board -> event on the stream
  std::size_t eventSamples = 0;
  int pollMs = 0;  // the gateway's poll period in the run
};

HttpFigures MeasureHttp(ServerUnderTest& server, const std::string& gatewayPath, bool quick, const LoadPlan& plan);
void AddHttpRows(Table& table, const HttpFigures& figures);

}  // namespace bench
