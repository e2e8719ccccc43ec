// StoreBench: what the server's state file costs the medium under it: bytes
// written per relay change and commits per second, at one change a second and
// at a thousand, from /proc/<pid>/io of a kestrovad of its own with a state
// file, beside the same server without one (whose wchar is the replies and
// board packets alone).
//
// Owns, for the length of the measurement, its servers (on one simulated
// board each) and a folder for the state file on a disk-backed file system
// (/var/tmp when /tmp is a tmpfs), removed afterwards. Runs on the main thread.
#pragma once

#include <string>
#include <vector>

namespace bench {

class Table;

struct StoreRate {
  int perSecond = 0;             // changes asked for
  double achievedPerSecond = 0;  // changes the server answered, per second
  long changes = 0;
  double writeBytesPerChange = 0;  // write_bytes: towards the block layer
  double wcharPerChange = 0;       // wchar: every write call
  double plainWcharPerChange = 0;  // wchar of the server without a state file
  double commitsPerSecond = 0;     // WAL changes seen, over the run and its last commit
};

struct StoreFigures {
  std::string skipped;     // set when the measurement could not run, and why
  std::string fileSystem;  // where the state file sat: "ext4 (/var/tmp)"
  std::vector<StoreRate> rates;
};

// Throws BenchError when a server does not start or stops answering.
StoreFigures MeasureStore(const std::string& serverPath, bool quick);
void AddStoreRows(Table& table, const StoreFigures& figures);

}  // namespace bench
