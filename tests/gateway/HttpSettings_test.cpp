// The Http element of the gateway's settings: defaults, values and the one
// clear message for each bad value, as a table.
#include "HttpSettings.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <string>
#include <vector>

#include "TempDir.h"

namespace kestrova::gateway {
namespace {

// One settings text and its outcome. The enabled, address and port fields are compared only when
// ok is true, and error only when it is false, so the unused ones hold fillers.
struct Case {
  const char* element;  // inside <Gateway>
  bool ok;
  bool enabled;
  const char* address;
  int port;
  const char* error;  // part of the message when not ok
};

TEST(HttpSettingsTest, ElementsAsATable) {
  // The accepted rows show that Users is what turns HTTP on: without it the address and port still
  // get their defaults, but enabled stays false. The port rows sit just outside the range at 0 and
  // 65536.
  const std::vector<Case> cases = {
      {"", true, false, "127.0.0.1", 8080, ""},
      {"<Http/>", true, false, "127.0.0.1", 8080, ""},
      {"<Http Users=\"u\"/>", true, true, "127.0.0.1", 8080, ""},
      {"<Http Users=\"u\" Address=\"0.0.0.0\" Port=\"80\"/>", true, true, "0.0.0.0", 80, ""},
      {"<Http Users=\"u\" Address=\"localhost\"/>", false, false, "", 0, "Http Address must be an IPv4 address"},
      {"<Http Users=\"u\" Address=\"::1\"/>", false, false, "", 0, "Http Address must be an IPv4 address"},
      {"<Http Users=\"u\" Port=\"0\"/>", false, false, "", 0, "Http Port must be a whole number from 1 to 65535"},
      {"<Http Users=\"u\" Port=\"65536\"/>", false, false, "", 0, "not \"65536\""},
      {"<Http Users=\"u\" Port=\"80x\"/>", false, false, "", 0, "Http Port must be"},
      {"<Http Users=\"u\" Port=\"\"/>", false, false, "", 0, "Http Port must be"},
      {"<Http Users=\"u\" KeepAlive=\"0\"/>", false, false, "", 0,
       "Http KeepAlive must be a whole number from 1 to 3600"},
      {"<Http Users=\"u\" MaxClients=\"1\"/>", false, false, "", 0, "Http MaxClients must be"},
      {"<Http Users=\"u\" Certificate=\"c.pem\" Key=\"k.pem\"/>", true, true, "127.0.0.1", 8080, ""},
      {"<Http Users=\"u\" Certificate=\"c.pem\"/>", false, false, "", 0, "Http Certificate and Key go together"},
      {"<Http Users=\"u\" Key=\"k.pem\"/>", false, false, "", 0, "Http Certificate and Key go together"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.element);
    tinyxml2::XMLDocument document;
    ASSERT_EQ(document.Parse((std::string("<Gateway>") + c.element + "</Gateway>").c_str()), tinyxml2::XML_SUCCESS);
    // New for each row, so that a value set by one row cannot pass for another's default.
    HttpSettings settings;
    std::string error;
    EXPECT_EQ(ParseHttpSettings(document.RootElement(), settings, &error), c.ok) << error;
    if (c.ok) {
      EXPECT_EQ(settings.enabled, c.enabled);
      EXPECT_EQ(settings.address, c.address);
      EXPECT_EQ(settings.port, c.port);
    } else {
      // Only a part has to match. The row for port 65536 uses this to check that the message
      // quotes the refused value.
      EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }
  }
}

// A relative Users path is taken from the folder of the settings file, not the working directory,
// and an absolute one is kept as it is. The Other element has a Users attribute too, which must
// not be picked up.
TEST(HttpSettingsTest, UsersFileIsFoundBesideTheSettings) {
  testsupport::TempDir dir;
  const std::string path =
      dir.WriteFile("gateway.xml", "<Gateway><Http Users=\"users\"/><Other Users=\"x\"/></Gateway>");
  HttpSettings settings;
  std::string error;
  ASSERT_TRUE(LoadHttpSettings(path, settings, &error)) << error;
  EXPECT_EQ(settings.usersFile, dir.PathOf("users"));
  // The same file and the same settings object are used again, so the second load has to replace
  // the path left by the first.
  dir.WriteFile("gateway.xml", "<Gateway><Http Users=\"/etc/kestrova/users\"/></Gateway>");
  ASSERT_TRUE(LoadHttpSettings(path, settings, &error)) << error;
  EXPECT_EQ(settings.usersFile, "/etc/kestrova/users");
  EXPECT_FALSE(LoadHttpSettings(dir.PathOf("missing.xml"), settings, &error));
}

}  // namespace
}  // namespace kestrova::gateway
