// BenchMqtt: see BenchMqtt.h.
#include "BenchMqtt.h"

#include <unistd.h>

#include <thread>

#include "RunningServer.h"

namespace bench {

// The first hit in this order wins, so a copy in /usr/sbin hides one in /usr/local/bin; PATH is
// not consulted.
std::string FindMosquitto(const char* name) {
  for (const std::string dir : {"/usr/sbin/", "/usr/bin/", "/usr/local/sbin/", "/usr/local/bin/"}) {
    if (access((dir + name).c_str(), X_OK) == 0) return dir + name;
  }
  return {};
}

// program in directory, its output written to the file logName there.
std::unique_ptr<testsupport::Process> Start(const std::string& program, const std::vector<std::string>& args,
                                            const testsupport::TempDir& directory, const std::string& logName) {
  testsupport::Process::Options options;
  options.workingDirectory = directory.Path();
  options.output = testsupport::Process::Options::Output::ToFile;
  options.outputFile = directory.PathOf(logName);
  return StartChild(program, args, options);
}

BenchBroker StartBroker(const std::string& brokerPath, const testsupport::TempDir& directory,
                        const std::string& counted) {
  // Members are destroyed in reverse order, so the Watcher disconnects before its broker's Process
  // object goes.
  BenchBroker broker;
  broker.port = testsupport::FreeTcpPort();
  directory.WriteFile("mosquitto.conf",
                      "listener " + std::to_string(broker.port) +
                          " 127.0.0.1\nallow_anonymous true\npersistence false\nset_tcp_nodelay true\n");
  // The configuration must be on disk by now, since mosquitto reads it as it starts.
  broker.process = Start(brokerPath, {"-c", directory.PathOf("mosquitto.conf")}, directory, "mosquitto.log");
  // The broker needs a moment to listen.
  for (int attempt = 0; !broker.watcher; ++attempt) {
    try {
      // The Watcher doubles as the readiness test: its constructor throws until the broker takes
      // both the connection and the subscription.
      broker.watcher = std::make_unique<Watcher>(broker.port, counted);
    } catch (const BenchError&) {
      // Failed attempts 0 to 99 each pause 50 ms, 5 s of pauses in all; the 101st failure is
      // passed on.
      if (attempt >= 100) throw;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  return broker;
}

}  // namespace bench
