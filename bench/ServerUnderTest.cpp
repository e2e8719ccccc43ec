// ServerUnderTest: see ServerUnderTest.h.
#include "ServerUnderTest.h"

#include <chrono>
#include <stdexcept>

namespace bench {

namespace {

const char kStartLine[] = "Server started on TCP port ";
const char kBoardsLine[] = ", connected to 2 devices.";
// The benchmark reads the server's console in batches, as a logger that
// buffers does: a console line then costs the server its write, and the
// benchmark's reader no wake-up per line. 10 ms at 64 KiB a read keeps up
// with far more than the server prints.
constexpr std::chrono::milliseconds kConsoleReadPause{10};

// Sets the same name on the spec and on its simulated board; relays is the XML of the board's
// relays.
testsupport::BoardSpec BenchBoard(const char* name, const char* relays) {
  testsupport::BoardSpec board{name, true, relays, {}};
  board.sim.name = name;
  return board;
}

}  // namespace

ServerUnderTest::ServerUnderTest(const ServerConfig& config) {
  testsupport::ServerOptions options;
  options.program = config.serverPath;
  options.password = config.password;
  options.fileLimit = config.fileLimit;
  options.outputReadPause = kConsoleReadPause;
  // Board 0 has a momentary relay; relay 0 of board 1 is a plain one that
  // the benchmark toggles with SetPress.
  options.boards = {BenchBoard("Bench A",
                               "<Relay idx=\"1\" Name=\"Light\" Description=\"Plain relay\" InitState=\"true\"/>"
                               "<Relay idx=\"2\" Name=\"Door\" Description=\"Momentary relay\" Astabile=\"true\"/>"),
                    BenchBoard("Bench B", "<Relay idx=\"1\" Name=\"Fan\" Description=\"Toggled by the benchmark\"/>")};
  try {
    server_ = std::make_unique<testsupport::RunningServer>(options);
  } catch (const std::runtime_error& error) {
    throw BenchError(error.what());
  }
  const auto started =
      server_->Server().WaitForLine(testsupport::Stream::Stdout, kStartLine, std::chrono::milliseconds(0));
  if (!started || started->find(kBoardsLine) == std::string::npos) {
    throw BenchError("kestrovad did not open both simulated boards:\n" + server_->OutputTail());
  }
}

// Looks once, so it says nothing about a server that ends later.
void ServerUnderTest::CheckAlive() {
  testsupport::Process& process = server_->Server();
  if (process.IsRunning()) return;
  throw BenchError("kestrovad ended (" + process.Describe() + "); its last output:\n" + server_->OutputTail());
}

}  // namespace bench
