// The gateway's settings file: what a good file gives, and one clear error
// with exit status 1 for each kind of bad file.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "RunningGateway.h"
#include "GatewaySettings.h"
#include "LoadSupport.h"

namespace {

using kestrova::gateway::GatewaySettingsError;
using kestrova::gateway::LoadGatewaySettings;
using testsupport::Stream;

// Loads one file in-process and checks three things at once: values given in the file, defaults
// for what it leaves out, and tolerance of unknown elements and attributes. A thrown
// GatewaySettingsError would fail the test at the load itself.
TEST(GatewaySettings, GoodFileWithDefaultsRelativePasswordFilesAndForeignElements) {
  testsupport::TempDir dir;
  // One password file ends in CRLF and the other in LF, so the comparisons with "s3cret" and "mq"
  // below hold only if the loader drops either line ending.
  dir.WriteFile("home.pw", "s3cret\r\n");
  dir.WriteFile("broker.pw", "mq\n");
  // The first server names its password file relative to the settings file, the second by the full
  // path of the same file; both must yield the same password. Listen, Anything and Whatever are
  // names the loader does not know, and they must not make it throw.
  const std::string path =
      dir.WriteFile("gw.xml",
                    "<Gateway>\n"
                    "  <Server Name=\"home\" Host=\"router.lan\" Port=\"5000\" PasswordFile=\"home.pw\"/>\n"
                    "  <Server Name=\"shed-2\" Host=\"10.0.0.2\" Port=\"5001\" PasswordFile=\"" +
                        dir.PathOf("home.pw") +
                        "\"/>\n"
                        "  <Broker Host=\"mqtt.lan\" User=\"gw\" PasswordFile=\"broker.pw\"/>\n"
                        "  <Mqtt TopicPrefix=\"house/relays\" Discovery=\"false\" PressTenths=\"12\"/>\n"
                        "  <Http Listen=\"0.0.0.0:8080\" Anything=\"else\"><Whatever/></Http>\n"
                        "</Gateway>\n");
  const auto settings = LoadGatewaySettings(path);
  // ASSERT rather than EXPECT, because the checks below index servers[0] and servers[1] and would
  // read past the end of a shorter vector.
  ASSERT_EQ(settings.servers.size(), 2U);
  EXPECT_EQ(settings.servers[0].name, "home");
  EXPECT_EQ(settings.servers[0].host, "router.lan");
  EXPECT_EQ(settings.servers[0].port, 5000);
  EXPECT_EQ(settings.servers[0].password, "s3cret");
  EXPECT_EQ(settings.servers[1].password, "s3cret");
  EXPECT_TRUE(settings.mqtt.enabled);
  EXPECT_EQ(settings.broker.host, "mqtt.lan");
  // The Broker element above gives neither a port nor a client id, so this and the next line pin
  // the defaults.
  EXPECT_EQ(settings.broker.port, 1883);
  EXPECT_EQ(settings.broker.clientId, "kestrova-gateway");
  EXPECT_EQ(settings.broker.user, "gw");
  EXPECT_EQ(settings.broker.password, "mq");
  EXPECT_EQ(settings.mqtt.topicPrefix, "house/relays");
  EXPECT_FALSE(settings.mqtt.discovery);
  // The prefix keeps its default although discovery is turned off: one attribute does not clear
  // the other.
  EXPECT_EQ(settings.mqtt.discoveryPrefix, "homeassistant");
  EXPECT_EQ(settings.mqtt.pressTenths, 12);
  // With no Sessions element in the file, this and the next two checks see pure defaults. The last
  // compares with the constant itself, so changing kWatchCheckMs does not break the test.
  EXPECT_EQ(settings.sessions.pollMs, 250);
  EXPECT_TRUE(settings.sessions.watch);
  EXPECT_EQ(settings.sessions.watchCheckMs, kestrova::gateway::kWatchCheckMs);
  EXPECT_FALSE(settings.http.enabled) << "an Http element without Users leaves HTTP off";
}

// Reads the example from the source tree but loads a copy in a temporary directory, where the
// password file it refers to can be supplied. Renaming that file in the example, or adding a
// second Server to it, means changing this test too.
TEST(GatewaySettings, InstalledExampleLoads) {
  testsupport::TempDir dir;
  std::ifstream example(std::string(KESTROVA_SOURCE_DIR) + "/examples/gateway.xml");
  // Stops here if the example cannot be opened; otherwise the test would go on with no text and
  // fail later with a misleading XML error.
  ASSERT_TRUE(example);
  std::stringstream text;
  text << example.rdbuf();
  dir.WriteFile("workshop.password", "change-me\n");
  const auto settings = LoadGatewaySettings(dir.WriteFile("gateway.xml", text.str()));
  ASSERT_EQ(settings.servers.size(), 1U);
  EXPECT_EQ(settings.servers[0].password, "change-me");
  EXPECT_TRUE(settings.mqtt.enabled);
}

// Watch="false" keeps the gateway polling every server as it always has.
TEST(GatewaySettings, WatchIsOnUnlessTurnedOff) {
  testsupport::TempDir dir;
  dir.WriteFile("pw", "x\n");
  // Each attribute carries its own leading space, so the first row gives a plain <Sessions/> and
  // tests the default, while the others give, for example, <Sessions Watch="false"/>.
  for (const auto& [attribute, watch] :
       {std::pair<std::string, bool>{"", true}, {" Watch=\"true\"", true}, {" Watch=\"false\"", false}}) {
    SCOPED_TRACE(attribute);
    const auto settings = LoadGatewaySettings(
        dir.WriteFile("gw.xml", "<Gateway><Server Name=\"home\" Host=\"h\" Port=\"1\" PasswordFile=\"pw\"/><Sessions" +
                                    attribute + "/></Gateway>"));
    EXPECT_EQ(settings.sessions.watch, watch);
  }
}

// One row of the table below. The xml is a std::string because many rows are put together at run
// time; the message is matched as a substring, so a row need not repeat the whole line.
struct BadFile {
  const char* name;
  std::string xml;      // empty: the file does not exist
  const char* message;  // part of the one line on standard error
};

// Runs the real gateway program for each row instead of calling the loader, since the exit status
// and what reaches standard error can only be seen from outside the process.
TEST(GatewaySettings, BadFilesEndTheGatewayWithOneClearLine) {
  // A valid element by itself: its password file "pw" is written for every row. In a row built
  // with the helper below, the fault therefore lies in what is added; adding this same element
  // again gives the duplicate name.
  const std::string server = "<Server Name=\"home\" Host=\"127.0.0.1\" Port=\"5000\" PasswordFile=\"pw\"/>";
  auto with = [&](const std::string& more) { return "<Gateway>" + server + more + "</Gateway>"; };
  const BadFile cases[] = {
      {"missing file", "", "cannot open it: No such file or directory"},
      {"not XML", "<Gateway><Server", "cannot read it as XML"},
      {"no server", "<Gateway><Broker/></Gateway>", "no Server element"},
      {"server without name", "<Gateway><Server Host=\"h\" Port=\"1\" PasswordFile=\"pw\"/></Gateway>",
       "the Name attribute is required"},
      {"name unfit for a topic", "<Gateway><Server Name=\"a/b\" Host=\"h\" Port=\"1\" PasswordFile=\"pw\"/></Gateway>",
       "must be 1 to 64 letters"},
      {"server without port", "<Gateway><Server Name=\"a\" Host=\"h\" PasswordFile=\"pw\"/></Gateway>",
       "the Port attribute is required"},
      {"port out of range", "<Gateway><Server Name=\"a\" Host=\"h\" Port=\"70000\" PasswordFile=\"pw\"/></Gateway>",
       "Port=\"70000\" is not a number from 1 to 65535"},
      {"port not a number", "<Gateway><Server Name=\"a\" Host=\"h\" Port=\"12ab\" PasswordFile=\"pw\"/></Gateway>",
       "Port=\"12ab\" is not a number"},
      {"password file missing", "<Gateway><Server Name=\"a\" Host=\"h\" Port=\"1\" PasswordFile=\"nope\"/></Gateway>",
       "cannot read the password file"},
      {"password file empty", "<Gateway><Server Name=\"a\" Host=\"h\" Port=\"1\" PasswordFile=\"empty\"/></Gateway>",
       "is empty"},
      {"two servers of one name", with(server), "a second server named \"home\""},
      {"broker port", with("<Broker Port=\"0\"/>"), "Port=\"0\" is not a number from 1 to 65535"},
      {"broker password without user", with("<Broker PasswordFile=\"pw\"/>"), "PasswordFile needs a User"},
      {"CA file missing", with("<Broker CaFile=\"no-ca.pem\"/>"), "cannot read the CA file"},
      {"wildcard in prefix", with("<Mqtt TopicPrefix=\"a/#\"/>"), "is not a topic without wildcards"},
      {"press length", with("<Mqtt PressTenths=\"0\"/>"), "PressTenths=\"0\" is not a number from 1 to 255"},
      {"discovery not boolean", with("<Mqtt Discovery=\"yes\"/>"), "Discovery=\"yes\" is neither true nor false"},
      {"retry limits", with("<Sessions RetryMinMs=\"5000\" RetryMaxMs=\"1000\"/>"), "RetryMaxMs is below RetryMinMs"},
      {"watch neither on nor off", with("<Sessions Watch=\"maybe\"/>"), "Watch=\"maybe\" is neither true nor false"},
      {"HTTP port", with("<Http Users=\"u\" Port=\"0\"/>"),
       "Http element (line 1): Port=\"0\" is not a number from 1 to 65535"},
      {"HTTP address", with("<Http Users=\"u\" Address=\"localhost\"/>"),
       "Http element (line 1): Address=\"localhost\" is not an IPv4 address"},
      {"HTTP certificate without key", with("<Http Users=\"u\" Certificate=\"c.pem\"/>"),
       "Http element (line 1): the Http Certificate and Key go together"},
  };
  for (const BadFile& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh directory for each row, so no settings file from an earlier row can be found by a
    // later one.
    testsupport::TempDir dir;
    dir.WriteFile("pw", "secret\n");
    dir.WriteFile("empty", "");
    // PathOf only names none.xml without writing it, so the gateway meets a file that is really
    // absent.
    const std::string path = c.xml.empty() ? dir.PathOf("none.xml") : dir.WriteFile("gw.xml", c.xml);
    testsupport::Process gateway(testsupport::GatewayPath(), {path}, dir.Path());
    // A gateway that accepted the bad file would keep running, so a timeout here is how that
    // shows. The ASSERT also ends the whole test, leaving the remaining rows unrun.
    ASSERT_TRUE(gateway.Wait(testsupport::Generous(std::chrono::milliseconds(5000)))) << "still running";
    EXPECT_EQ(gateway.ExitCode(), 1);
    const auto lines = gateway.Lines(Stream::Stderr);
    // Exactly one line is wanted, and the ASSERT guards the lines[0] used below.
    ASSERT_EQ(lines.size(), 1U) << gateway.Output(Stream::Stderr);
    EXPECT_NE(lines[0].find(c.message), std::string::npos) << lines[0];
    EXPECT_NE(lines[0].find(path), std::string::npos) << "the line names the file: " << lines[0];
    // "secret" is the content of the pw file; an error message must not give a password away.
    EXPECT_EQ(gateway.Output(Stream::Stderr).find("secret"), std::string::npos);
  }
}

// The Http element read with the rest: defaults, values and the one clear
// message for each bad value, as a table.
struct HttpCase {
  const char* element;  // inside <Gateway>, after a good Server element
  bool ok;
  bool enabled;
  const char* address;
  int port;
  const char* error;  // part of the message when not ok
};

// Calls the loader directly, which is enough here because the message can be read from the
// exception; the exit status is covered by the table above.
TEST(GatewaySettings, HttpElementsAsATable) {
  // Users alone decides whether HTTP is on: <Http/> loads but stays off. Numeric rows sit just
  // outside their ranges, such as 65536 for a port or 1 for MaxClients. No row's users,
  // certificate or key file is ever written, so the good rows also show that loading does not need
  // them to exist.
  const std::vector<HttpCase> cases = {
      {"", true, false, "127.0.0.1", 8080, ""},
      {"<Http/>", true, false, "127.0.0.1", 8080, ""},
      {"<Http Users=\"u\"/>", true, true, "127.0.0.1", 8080, ""},
      {"<Http Users=\"u\" Address=\"0.0.0.0\" Port=\"80\"/>", true, true, "0.0.0.0", 80, ""},
      {"<Http Users=\"u\" Address=\"localhost\"/>", false, false, "", 0,
       "Http element (line 1): Address=\"localhost\" is not an IPv4 address"},
      {"<Http Users=\"u\" Address=\"::1\"/>", false, false, "", 0, "Address=\"::1\" is not an IPv4 address"},
      {"<Http Users=\"u\" Port=\"0\"/>", false, false, "", 0, "Port=\"0\" is not a number from 1 to 65535"},
      {"<Http Users=\"u\" Port=\"65536\"/>", false, false, "", 0, "Port=\"65536\" is not a number"},
      {"<Http Users=\"u\" Port=\"80x\"/>", false, false, "", 0, "Port=\"80x\" is not a number"},
      {"<Http Users=\"u\" Port=\"\"/>", false, false, "", 0, "Port=\"\" is not a number"},
      {"<Http Users=\"u\" KeepAlive=\"0\"/>", false, false, "", 0, "KeepAlive=\"0\" is not a number from 1 to 3600"},
      {"<Http Users=\"u\" MaxClients=\"1\"/>", false, false, "", 0, "MaxClients=\"1\" is not a number from 2 to 1000"},
      {"<Http Users=\"u\" Certificate=\"c.pem\" Key=\"k.pem\"/>", true, true, "127.0.0.1", 8080, ""},
      {"<Http Users=\"u\" Certificate=\"c.pem\"/>", false, false, "", 0, "the Http Certificate and Key go together"},
      {"<Http Users=\"u\" Key=\"k.pem\"/>", false, false, "", 0, "the Http Certificate and Key go together"},
  };
  // Shared by all rows: pw stays, and gw.xml is replaced on each pass.
  testsupport::TempDir dir;
  dir.WriteFile("pw", "secret\n");
  for (const HttpCase& c : cases) {
    SCOPED_TRACE(c.element);
    const std::string path =
        dir.WriteFile("gw.xml", std::string("<Gateway><Server Name=\"a\" Host=\"h\" Port=\"1\" PasswordFile=\"pw\"/>") +
                                    c.element + "</Gateway>");
    // Both outcomes are checked against c.ok: a bad row that loads fails at the first EXPECT in
    // the try, and a good row that throws fails at the first one in the catch, showing the
    // message.
    try {
      const auto settings = LoadGatewaySettings(path);
      EXPECT_TRUE(c.ok);
      EXPECT_EQ(settings.http.enabled, c.enabled);
      EXPECT_EQ(settings.http.address, c.address);
      EXPECT_EQ(settings.http.port, c.port);
    } catch (const GatewaySettingsError& e) {
      EXPECT_FALSE(c.ok) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
    }
  }
}

// The users, certificate and key files are found beside the settings file,
// as password files are; absolute paths stay as they are.
TEST(GatewaySettings, HttpFilesAreFoundBesideTheSettings) {
  testsupport::TempDir dir;
  dir.WriteFile("pw", "secret\n");
  const std::string server = "<Server Name=\"a\" Host=\"h\" Port=\"1\" PasswordFile=\"pw\"/>";
  // The Other element also has a Users attribute, which must not replace the one from Http. The
  // key lies in a subdirectory, to show that a relative path is joined to the directory whole.
  const std::string path = dir.WriteFile(
      "gateway.xml",
      "<Gateway>" + server +
          "<Http Users=\"users\" Certificate=\"c.pem\" Key=\"tls/k.pem\"/><Other Users=\"x\"/></Gateway>");
  auto settings = LoadGatewaySettings(path);
  EXPECT_EQ(settings.http.usersFile, dir.PathOf("users"));
  EXPECT_EQ(settings.http.certificateFile, dir.PathOf("c.pem"));
  EXPECT_EQ(settings.http.keyFile, dir.PathOf("tls/k.pem"));
  EXPECT_TRUE(settings.http.Tls());
  // Rewrites the file that path already names, so the same path can be loaded again. Certificate
  // and Key are gone this time, which turns Tls() false.
  dir.WriteFile("gateway.xml", "<Gateway>" + server + "<Http Users=\"/etc/kestrova/users\"/></Gateway>");
  settings = LoadGatewaySettings(path);
  EXPECT_EQ(settings.http.usersFile, "/etc/kestrova/users");
  EXPECT_FALSE(settings.http.Tls());
  // In-process counterpart of the "missing file" row above: the loader reports an absent file by
  // throwing its own error type.
  EXPECT_THROW(LoadGatewaySettings(dir.PathOf("missing.xml")), GatewaySettingsError);
}

}  // namespace
