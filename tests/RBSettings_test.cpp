// Reading RelayBoard elements into RBSettings records, and the string helpers.
#include "RBSettings.h"
#include "main.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// One fact about the record read from xml (a RelayBoard element). field:
//   "Name", "Port"        the board's fields
//   "Relay<n>"            "Name|Description|Astabile|InitState" of Relays[n]
//   "Input<n>"            "Name|Description|IsInverted" of Inputs[n]
//   "ProbeSlot"           index of the relay named Probe, or "none"
//   "AutoOff<n>"          AutoOffMs of Relays[n]
//   "Interlocks"          "mask/DeadTimeMs" of each group (mask in hex), ';' between
//   "error"               expected to appear in the text of the SettingsError
struct Case {
  // A whole RelayBoard element, parsed on its own for its row. Line numbers in expected errors
  // count from the start of this text.
  const char* xml;
  const char* field;
  // Compared exactly, except for "error" rows, where it is a part of the message. Such a row can
  // leave out the line number when that is not its point.
  std::string expected;
};

// Macros are used because neighbouring string literals join at compile time. The xml pointers in
// the table then refer to literals that live as long as the program. The arguments of the macros
// below must be literals for the same reason.
#define BOARD "<RelayBoard Name='B' Port='p'>"
#define END "</RelayBoard>"
// The name Probe differs from the default names, so searching for it shows which slot idx chose,
// or that the relay was dropped. idx '8' must give slot 7. The idx 4294967297 is 2^32 + 1 and
// would wrap to 1 in 32 bits, so its row expects "none" and not slot 0.
#define PROBE(idx) BOARD "<Relay Name='Probe' Description='d' idx='" idx "'/>" END
// The value under test shows up as the third part of "R|D|1|0". "1x" is true because its leading
// number is 1, while "0x1" is false because reading stops at the x with 0.
#define ASTABILE(value) BOARD "<Relay Name='R' Description='D' idx='1' Astabile='" value "'/>" END
// The name is the number after COM less one, so COM12 gives ttyS11. Text without a number counts
// as 0 and gives ttyS-1. For COM-2147483648 the result is -2147483649, so the subtraction must be
// done in a type wider than 32 bits.
#define PORT(value) "<RelayBoard Name='B' Port='" value "'/>"

// Rows that share an element check different facts of it, one per row. Relays that repeat an idx
// are there to show that the later one replaces the whole slot: the second relay at idx 3 leaves
// InitState at 0 although the first had set it. A relay with an idx out of range is dropped, but
// its required attributes are still checked first.
const Case kCases[] = {
    // A new record, and what an element without children leaves of it.
    {BOARD END, "Name", "B"},
    {BOARD END, "Port", "p"},
    {BOARD END, "Relay0", "Relay 1|Relay 1|0|0"},
    {BOARD END, "Relay7", "Relay 8|Relay 8|0|0"},
    {BOARD END, "Input0", "Input 1|Input 1|0"},
    {BOARD END, "Input7", "Input 8|Input 8|0"},
    {BOARD "<Relay Name='R' Description='D' idx='2'/>" END, "Relay0", "Relay 1|Relay 1|0|0"},

    // idx selects the slot: 1 to 8, read as a leading decimal number.
    {PROBE("1"), "ProbeSlot", "0"},
    {PROBE("8"), "ProbeSlot", "7"},
    {PROBE(" 3"), "ProbeSlot", "2"},
    {PROBE("+3"), "ProbeSlot", "2"},
    {PROBE("3x"), "ProbeSlot", "2"},
    {PROBE("0"), "ProbeSlot", "none"},
    {PROBE("9"), "ProbeSlot", "none"},
    {PROBE("-1"), "ProbeSlot", "none"},
    {PROBE(""), "ProbeSlot", "none"},
    {PROBE("x3"), "ProbeSlot", "none"},
    {PROBE("0x3"), "ProbeSlot", "none"},
    {PROBE("4294967297"), "ProbeSlot", "none"},
    {BOARD "<Relay Name='Probe' Description='d'/>" END, "ProbeSlot", "none"},
    {BOARD "<Group><Relay Name='Probe' Description='d' idx='1'/></Group>" END, "ProbeSlot", "none"},
    {BOARD "<Relay Name='First' Description='1' idx='3' InitState='1'/>"
           "<Relay Name='Second' Description='2' idx='3' Astabile='1'/>" END,
     "Relay2", "Second|2|1|0"},
    {BOARD "<Input Name='I' Description='J' idx='8' IsInverted='true'/>" END, "Input7", "I|J|1"},
    {BOARD "<Input Name='I' Description='J' idx='0' IsInverted='true'/>" END, "Input0", "Input 1|Input 1|0"},
    {BOARD "<Input Name='A' Description='a' idx='2'/><Input Name='B' Description='b' idx='2'/>" END, "Input1", "B|b|0"},
    {BOARD "<Relay Name='R' Description='D' idx='1' InitState='true'/>" END, "Relay0", "R|D|0|1"},

    // Line feeds: a space in names and descriptions, kept in Port.
    {"<RelayBoard Name='a&#10;b' Port='p'/>", "Name", "a b"},
    {"<RelayBoard Name='a\r\nb' Port='p'/>", "Name", "a b"},
    {"<RelayBoard Name='B' Port='p&#10;q'/>", "Port", "p\nq"},
    {BOARD "<Relay Name='x&#10;y' Description='&#10;z' idx='1'/>" END, "Relay0", "x y| z|0|0"},
    {BOARD "<Input Name='x&#10;y' Description='z&#10;' idx='1'/>" END, "Input0", "x y|z |0"},
    {"<RelayBoard Name='a&amp;b' Port='p'/>", "Name", "a&b"},

    // COM names become /dev/ttyS<n-1>; anything else is kept.
    {PORT("COM1"), "Port", "/dev/ttyS0"},
    {PORT("Com2"), "Port", "/dev/ttyS1"},
    {PORT("com3"), "Port", "/dev/ttyS2"},
    {PORT("COM 3"), "Port", "/dev/ttyS2"},
    {PORT("COM4x"), "Port", "/dev/ttyS3"},
    {PORT("COM12"), "Port", "/dev/ttyS11"},
    {PORT("COM"), "Port", "/dev/ttyS-1"},
    {PORT("COMx"), "Port", "/dev/ttyS-1"},
    {PORT("COM-2"), "Port", "/dev/ttyS-3"},
    {PORT("COM+5"), "Port", "/dev/ttyS4"},
    {PORT("COM-2147483648"), "Port", "/dev/ttyS-2147483649"},
    {PORT("XCOM1"), "Port", "XCOM1"},
    {PORT("/dev/ttyUSB1"), "Port", "/dev/ttyUSB1"},
    {PORT(""), "Port", ""},

    // Booleans: a number is true unless 0; only the words true and false.
    {ASTABILE("1"), "Relay0", "R|D|1|0"},
    {ASTABILE("2"), "Relay0", "R|D|1|0"},
    {ASTABILE("-1"), "Relay0", "R|D|1|0"},
    {ASTABILE(" 1"), "Relay0", "R|D|1|0"},
    {ASTABILE("1x"), "Relay0", "R|D|1|0"},
    {ASTABILE("true"), "Relay0", "R|D|1|0"},
    {ASTABILE("0"), "Relay0", "R|D|0|0"},
    {ASTABILE("0x1"), "Relay0", "R|D|0|0"},
    {ASTABILE("false"), "Relay0", "R|D|0|0"},
    {ASTABILE("yes"), "Relay0", "R|D|0|0"},
    {ASTABILE("True"), "Relay0", "R|D|0|0"},
    {ASTABILE("true "), "Relay0", "R|D|0|0"},
    {ASTABILE(""), "Relay0", "R|D|0|0"},

    // Required attributes.
    {"<RelayBoard Port='p'/>", "error", "RelayBoard element without a Name attribute (line 1)"},
    {"<RelayBoard Name='B'/>", "error", "RelayBoard element without a Port attribute (line 1)"},
    {BOARD "\n<Relay Description='D' idx='1'/>" END, "error", "Relay element without a Name attribute (line 2)"},
    {BOARD "<Relay Name='R' idx='1'/>" END, "error", "Relay element without a Description attribute"},
    {BOARD "<Relay Name='R' idx='0'/>" END, "error", "Relay element without a Description attribute"},
    {BOARD "<Relay/>" END, "error", "Relay element without a Name attribute"},
    {BOARD "<Input Description='D' idx='1'/>" END, "error", "Input element without a Name attribute"},
    {BOARD "<Input Name='I'/>" END, "error", "Input element without a Description attribute"},
    // A relay's longest on-time in milliseconds; none when missing.
    {BOARD "<Relay Name='P' Description='d' idx='3' AutoOffMs='600000'/>" END, "AutoOff2", "600000"},
    {BOARD "<Relay Name='P' Description='d' idx='3'/>" END, "AutoOff2", "0"},
    {BOARD "<Relay Name='P' Description='d' idx='3' AutoOffMs='1500ms'/>" END, "AutoOff2", "1500"},
    {BOARD "<Relay Name='P' Description='d' idx='3' AutoOffMs='-5'/>" END, "error", "AutoOffMs must not be negative"},

    // Interlock groups: relay idx numbers and a dead time in milliseconds.
    {BOARD END, "Interlocks", ""},
    {BOARD "<Interlock Relays='1 2' DeadTimeMs='500'/>" END, "Interlocks", "03/500"},
    {BOARD "<Interlock Relays='1,2, 3'/>" END, "Interlocks", "07/0"},
    {BOARD "<Interlock Relays='8 1 1'/>" END, "Interlocks", "81/0"},
    {BOARD "<Interlock Relays='1 2' DeadTimeMs='500'/><Relay Name='R' Description='D' idx='1'/>"
           "<Interlock Relays='3 4' DeadTimeMs='20'/>" END,
     "Interlocks", "03/500;0C/20"},
    {BOARD "<Interlock Relays='1 2' DeadTimeMs='-1'/>" END, "error", "DeadTimeMs must not be negative"},
    {BOARD "<Interlock Relays='1'/>" END, "error", "an interlock needs at least two relays"},
    {BOARD "<Interlock Relays='2 2'/>" END, "error", "an interlock needs at least two relays"},
    {BOARD "<Interlock Relays=''/>" END, "error", "an interlock needs at least two relays"},
    {BOARD "<Interlock Relays='1 9'/>" END, "error", "Relays must list relay idx numbers 1 to 8"},
    {BOARD "<Interlock Relays='0 1'/>" END, "error", "Relays must list relay idx numbers 1 to 8"},
    {BOARD "<Interlock Relays='12'/>" END, "error", "Relays must list relay idx numbers 1 to 8"},
    {BOARD "<Interlock Relays='1 x'/>" END, "error", "Relays must list relay idx numbers 1 to 8"},
    {BOARD "<Interlock Relays='1 -2'/>" END, "error", "Relays must list relay idx numbers 1 to 8"},
    {BOARD "\n<Interlock DeadTimeMs='5'/>" END, "error", "Interlock element without a Relays attribute (line 2)"},
    {BOARD "<Relay Name='U' Description='u' idx='1' InitState='1'/><Relay Name='D' Description='d' idx='2' "
           "InitState='1'/><Interlock Relays='1 2'/>" END,
     "error", "two relays of the group have InitState on"},
    {BOARD "<Relay Name='U' Description='u' idx='1' InitState='1'/><Interlock Relays='1 2'/>" END, "Interlocks",
     "03/0"},

    // StartState: the three words exactly; none: the server's default.
    {BOARD END, "Start", "none"},
    {"<RelayBoard Name='B' Port='p' StartState='init'/>", "Start", "init"},
    {"<RelayBoard Name='B' Port='p' StartState='keep'/>", "Start", "keep"},
    {"<RelayBoard Name='B' Port='p' StartState='restore'/>", "Start", "restore"},
    {"<RelayBoard Name='B' Port='p' StartState='Keep'/>", "error", "RelayBoard element (line 1): StartState must be"},
    {"<RelayBoard Name='B' Port='p' StartState=''/>", "error", "StartState must be init, keep or restore"},
    {"<RelayBoard Name='B' Port='p' StartState='keep '/>", "error", "StartState must be init, keep or restore"},

    // Relays are all read before inputs, whatever the order in the file.
    {BOARD "<Input idx='1'/><Relay Name='R'/>" END, "error", "Relay element without a Description attribute"},
};

// Turns a flag into the digit used in the expected texts.
std::string Flag(bool value) { return value ? "1" : "0"; }

// Turns one fact of a record into text, so strings, flags, numbers and groups can share one table.
// Fields with fixed names are handled first, because what remains is taken to end in a slot digit.
std::string Render(const RBSettings& record, const std::string& field) {
  if (field == "Name") return record.Name;
  // StartState is optional in the record. An empty one is shown as "none", which keeps "not given"
  // apart from the three policies.
  if (field == "Start") {
    if (!record.Start) return "none";
    switch (*record.Start) {
      case StartPolicy::Init: return "init";
      case StartPolicy::Keep: return "keep";
      case StartPolicy::Restore: return "restore";
    }
  }
  if (field == "Port") return record.Port;
  if (field == "ProbeSlot") {
    // The index returned counts from 0, one less than the idx in the XML. The first match ends the
    // search.
    for (int n = 0; n < RBSettings::kRelayCount; ++n) {
      if (record.Relays[n].Name == "Probe") return std::to_string(n);
    }
    return "none";
  }
  // Groups are listed in file order. No group gives an empty text, which is what a board without
  // Interlock elements expects.
  if (field == "Interlocks") {
    std::string text;
    for (const InterlockSettings& group : record.Interlocks) {
      char mask[8];
      // Relay idx n is bit n - 1 of the mask: "1 2" gives 03, "3 4" gives 0C, and "8 1 1" gives 81
      // because a repeated relay sets the same bit again. Eight relays fit two hex digits. The
      // cast gives %X the unsigned int it requires.
      std::snprintf(mask, sizeof mask, "%02X", static_cast<unsigned>(group.Relays));
      // The separator goes in front of each group but the first, so the text has no trailing ';'.
      // The dead time is written in decimal.
      text += (text.empty() ? "" : ";") + std::string(mask) + "/" + std::to_string(group.DeadTimeMs);
    }
    return text;
  }
  // Takes the last character as the slot, so "Relay7" gives 7. It is one digit and must be 0 to 7,
  // since the arrays below are indexed without a check.
  const int n = field.back() - '0';
  // rfind with position 0 can match at the start alone, which makes it a prefix test.
  if (field.rfind("AutoOff", 0) == 0) return std::to_string(record.Relays[n].AutoOffMs);
  if (field.rfind("Relay", 0) == 0) {
    const RelaySettings& relay = record.Relays[n];
    return relay.Name + "|" + relay.Description + "|" + Flag(relay.Astabile) + "|" + Flag(relay.InitState);
  }
  // Whatever matched no earlier test is read as an input, so a new kind of field needs its own
  // branch above this point.
  const InputSettings& input = record.Inputs[n];
  return input.Name + "|" + input.Description + "|" + Flag(input.IsInverted);
}

// Runs each row with its own document and record, so nothing read for one row can reach the next.
TEST(RBSettingsParse, TableOfElements) {
  for (const Case& c : kCases) {
    // Adds the element and the field to any failure below, including those from the ASSERT lines.
    SCOPED_TRACE(std::string(c.xml) + " -> " + c.field);
    // The first argument turns entity processing on. It makes &#10; a real line feed and &amp; an
    // ampersand before the record sees them, which the line feed rows rely on.
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    // A row that is not well-formed XML is a mistake in the table, so it ends the test here and
    // does not go on with a missing element.
    ASSERT_EQ(document.Parse(c.xml), tinyxml2::XML_SUCCESS) << document.ErrorStr();
    RBSettings record;
    const std::string field = c.field;
    if (field == "error") {
      try {
        // The document owns the element and stays alive until the end of the round.
        record.Parse(document.FirstChildElement());
        // Reached when Parse returns normally, which would otherwise let an error row pass
        // unnoticed.
        ADD_FAILURE() << "no SettingsError";
      } catch (const SettingsError& error) {
        // Searches for the expected part anywhere in the message and prints the full message when
        // it is not found.
        EXPECT_NE(std::string(error.what()).find(c.expected), std::string::npos) << error.what();
      }
      continue;
    }
    // An exception ends the test here, so a half-filled record is not compared.
    ASSERT_NO_THROW(record.Parse(document.FirstChildElement()));
    EXPECT_EQ(Render(record, field), c.expected);
  }
}

// The defaults seen without calling Parse. Slot numbers start at 0 and the default names at 1, so
// slot 3 is "Relay 4".
TEST(RBSettingsParse, NewRecordBeforeAnyElement) {
  RBSettings record;
  EXPECT_EQ(record.Name, "Relay Board");
  EXPECT_EQ(record.Port, "/dev/ttyUSB0");
  EXPECT_EQ(Render(record, "Relay3"), "Relay 4|Relay 4|0|0");
  EXPECT_EQ(Render(record, "Input5"), "Input 6|Input 6|0");
}

// Reads the shipped example in two ways: through LoadSettingsFile, which must refuse it, and
// element by element, which must give the two boards.
TEST(RBSettingsParse, ExampleSettingsFileReads) {
  // The source folder comes from the build as a string literal, so the test does not depend on the
  // directory it is started in.
  const std::string path = std::string(KESTROVA_SOURCE_DIR) + "/examples/settings.xml";
  tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
  ASSERT_EQ(document.LoadFile(path.c_str()), tinyxml2::XML_SUCCESS) << document.ErrorStr();
  tinyxml2::XMLElement* root = document.FirstChildElement();
  // The pointer is used right after this, so a missing root must end the test.
  ASSERT_NE(root, nullptr);
  const tinyxml2::XMLElement* server = root->FirstChildElement("Server");
  ASSERT_NE(server, nullptr);
  // The example ships without a usable password: the server refuses it until
  // one is written in.
  EXPECT_EQ(server->Attribute("Password"), nullptr);
  std::vector<RBSettings*> records;
  // A refused file must leave the list empty even though its board elements are readable. This
  // also means there are no records for the test to delete.
  EXPECT_EQ(LoadSettingsFile(path.c_str(), &records), 102);
  EXPECT_TRUE(records.empty());
  EXPECT_EQ(SettingsIntAttribute(server, "TCPPort"), 5000);
  EXPECT_TRUE(SettingsBoolAttribute(server, "StartWithoutBoards")) << "a late adapter must not keep the service down";
  // The service's state folder (StateDirectory of the systemd unit).
  EXPECT_STREQ(server->Attribute("StateFile"), "/var/lib/kestrova/state.db");

  std::vector<std::string> boards;
  // Steps through RelayBoard elements by name, so other children of the root, such as Server, are
  // passed over.
  for (tinyxml2::XMLElement* board = root->FirstChildElement("RelayBoard"); board != nullptr;
       board = board->NextSiblingElement("RelayBoard")) {
    RBSettings record;
    ASSERT_NO_THROW(record.Parse(board));
    // Slots 2 and 7 are idx 3 and 8. Each board sets one of them and leaves the other at its
    // default, so the text shows both a configured relay and an untouched one.
    boards.push_back(record.Name + "@" + record.Port + ": " + Render(record, "Relay2") + ", " +
                     Render(record, "Relay7"));
  }
  // Comparing the whole list also fixes the number of boards and their order in the file.
  EXPECT_EQ(boards, (std::vector<std::string>{
                        "Workshop@/dev/ttyUSB0: Door opener|Buzzes the door while pressed|1|0, Relay 8|Relay 8|0|0",
                        "Garden@/dev/ttyUSB1: Relay 3|Relay 3|0|0, Gate|Opens the gate while pressed|1|0"}));
}

// A missing attribute and text without a leading number both give 0, so the caller cannot tell
// these from a written 0. Reading stops at the first character that is not part of a decimal
// number: ' 42abc' gives 42 and '0x10' gives 0. The port range is not applied here, as 70000 comes
// back unchanged.
TEST(SettingsIntAttribute, ServerPortReadings) {
  const struct {
    const char* xml;
    // Values beyond int stop at its limits and do not wrap. The lowest is written as -2147483647 -
    // 1 because 2147483648 does not fit an int literal.
    int expected;
  } cases[] = {
      {"<Server TCPPort='5000'/>", 5000},
      {"<Server TCPPort='70000'/>", 70000},
      {"<Server/>", 0},
      {"<Server TCPPort='port'/>", 0},
      {"<Server TCPPort=' 42abc'/>", 42},
      {"<Server TCPPort='-7'/>", -7},
      {"<Server TCPPort='0x10'/>", 0},
      {"<Server TCPPort=''/>", 0},
      {"<Server TCPPort='99999999999'/>", 2147483647},
      {"<Server TCPPort='-99999999999'/>", -2147483647 - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    tinyxml2::XMLDocument document(true, tinyxml2::PRESERVE_WHITESPACE);
    ASSERT_EQ(document.Parse(c.xml), tinyxml2::XML_SUCCESS);
    EXPECT_EQ(SettingsIntAttribute(document.FirstChildElement(), "TCPPort"), c.expected);
  }
}

// Both helpers change the string in place through a pointer and must work by its length, not up to
// the first NUL.
TEST(SettingsStrings, UpperAndReplaceCoverTheWholeString) {
  // The length 11 is given because the literal holds a NUL. '`' and '{' are the neighbours of a
  // and z in ASCII, and two bytes lie above 0x7f, so a range that is off by one or a
  // locale-dependent conversion would show.
  const std::string mixed("az{`AZ\0q\x80\xe9\n", 11);
  std::string upper = mixed;
  StringToUpper(&upper);
  // The q behind the NUL must become Q, which proves the conversion went past it. Apart from a, z
  // and q no byte changes.
  EXPECT_EQ(upper, std::string("AZ{`AZ\0Q\x80\xe9\n", 11));

  std::string replaced = mixed;
  // A NUL is an ordinary character to search for. One byte replaces one byte, so the length stays
  // 11.
  Replace(&replaced, '\0', '_');
  Replace(&replaced, '\n', ' ');
  EXPECT_EQ(replaced, std::string("az{`AZ_q\x80\xe9 ", 11));
}

}  // namespace
