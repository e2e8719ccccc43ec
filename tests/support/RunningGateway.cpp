// RunningGateway: see RunningGateway.h.
#include "RunningGateway.h"

#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "LoadSupport.h"

namespace testsupport {

std::string GatewayPath() { return KESTROVA_GATEWAY_PATH; }

RunningGateway::RunningGateway(GatewayOptions options) : options_(std::move(options)) {
  std::ostringstream xml;
  xml << "<?xml version=\"1.0\"?>\n<Gateway>\n";
  for (const GatewayServer& server : options_.servers) {
    // The password file is named after its server, so server names must differ: two equal ones
    // would share the last password written.
    dir_.WriteFile(server.name + ".password", server.password + "\n");
    xml << "  <Server Name=\"" << server.name << "\" Host=\"127.0.0.1\" Port=\"" << server.port << "\" PasswordFile=\""
        << server.name << ".password\"/>\n";
  }
  if (options_.brokerPort != 0) xml << "  <Broker Host=\"127.0.0.1\" Port=\"" << options_.brokerPort << "\"/>\n";
  xml << "  " << options_.extraXml << "\n</Gateway>\n";
  settingsPath_ = dir_.WriteFile("gateway.xml", xml.str());

  // Started in dir_, where the password files lie that the settings name without a directory.
  gateway_ = std::make_unique<Process>(GatewayPath(), std::vector<std::string>{settingsPath_}, dir_.Path());
  if (!options_.waitForOnline) return;
  const auto limit = Generous(std::chrono::milliseconds(10000));
  for (const GatewayServer& server : options_.servers) {
    // Each line gets the full limit of its own; two servers with a broker make four waits, one
    // after the other.
    std::vector<std::string> awaited = {"server " + server.name + " online"};
    if (options_.brokerPort != 0) awaited.push_back("server " + server.name + " connected to broker");
    for (const std::string& line : awaited) {
      if (!gateway_->WaitForLine(Stream::Stdout, line, limit)) {
        // The destructor does not run after this throw, so its check of stderr is skipped; the
        // message therefore carries both outputs.
        throw std::runtime_error("kestrova-gateway (" + gateway_->Describe() + ") did not say \"" + line +
                                 "\"; its output:\n" + gateway_->Output(Stream::Stdout) +
                                 gateway_->Output(Stream::Stderr));
      }
    }
  }
}

RunningGateway::~RunningGateway() {
  if (!gateway_) return;
  gateway_->Kill();
  // In the sanitizer builds the gateway's own faults show here.
  const std::string errors = gateway_->Output(Stream::Stderr);
  // "Sanitizer" occurs in the reports of AddressSanitizer and ThreadSanitizer, "runtime error:" in
  // those of UndefinedBehaviorSanitizer. A hit fails the test that owned the gateway, even if all
  // its own checks passed.
  for (const char* sign : {"Sanitizer", "runtime error:"}) {
    EXPECT_EQ(errors.find(sign), std::string::npos) << "kestrova-gateway reported:\n" << errors;
  }
}

}  // namespace testsupport
