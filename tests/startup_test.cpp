// Server start-up: the choice of the settings file, its loading, the opening
// of the boards and every way start-up ends the process. Most cases run the
// real kestrovad in a fresh working directory; a few call StartUp in-process
// to look at the process-wide variables it leaves.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Process.h"
#include "SimBoard.h"
#include "TempDir.h"
#include "main.h"

namespace {

using std::chrono::milliseconds;
using testsupport::Process;
using testsupport::Stream;
using testsupport::TempDir;

// An upper bound, not a fixed delay. It serves both for a server that must end and for a line on
// standard error that must appear.
constexpr milliseconds kExitLimit(15000);

// Opening this path fails because its parent directory is not there, so the report "unable to
// open" can be foretold with its full text.
const char kMissingDevice[] = "/nonexistent/kestrova-tty";

// The search resumes after the inserted text, so a replacement that itself contains the marker is
// not expanded again. With "@SIM@" found at 5 and replaced by ten characters, the next search
// starts at 15. The marker must not be empty: find would match at each position and the loop would
// not end.
std::string ReplaceAll(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

std::string Settings(const std::string& boards) {
  return "<?xml version=\"1.0\"?>\n<Settings>\n  <Server Password=\"pw\" TCPPort=\"0\"/>\n" + boards + "</Settings>\n";
}

// Adds exactly one line, which keeps line numbers in reports easy to foretell. The port is not
// escaped, so it must hold no double quote, ampersand or less-than sign.
std::string Board(const std::string& port) { return "  <RelayBoard Name=\"B\" Port=\"" + port + "\"/>\n"; }

// ---------------------------------------------------------------------------
// Every way start-up ends the process, each with its exact report.
// ---------------------------------------------------------------------------

struct File {
  // Relative to the case's temporary directory, which is also the working directory of the server.
  std::string name;
  std::string content;  // "@SIM@" stands for the device of a simulated board
};

// The rows of FailureCases fill these fields by position, so the order of the members is part of
// the table's format.
struct FailureCase {
  const char* label;
  std::vector<File> files;
  std::vector<std::string> directories;
  std::vector<std::string> args;
  // The whole of standard error, line by line and in order; a line too many fails the case just
  // like a missing one.
  std::vector<std::string> stderrLines;  // "@PROG@" stands for argv[0]
};

// The marker is filled in only here because the device path is known once the simulated board
// exists, after the table was written. Content without the marker is written unchanged.
void WriteFiles(const TempDir& dir, const std::vector<File>& files, const std::string& simDevice) {
  for (const File& file : files) dir.WriteFile(file.name, ReplaceAll(file.content, "@SIM@", simDevice));
}

// Compared character by character with what the server prints, so this text and the program's
// message have to change together.
const char kNoStandardFile[] =
    "Standard settings file (\"settings.xml\") does't exist in current path, no settings file specified as "
    "parameter.";
const char kNoDevices[] = "Error 201 : No vaild devices in system.";

// The rows go from no file at all, through files that cannot be parsed (101) and files that lack a
// required part (102), to files read whole that yield no open board (201). The last three put a
// settings.xml entry beside an argument.
std::vector<FailureCase> FailureCases() {
  // Its board would open, so a server that wrongly took good.xml over settings.xml would stay up
  // and fail the wait instead of ending with Error 101.
  const std::string goodWithSim = Settings(Board("@SIM@"));
  // Readable and complete apart from the boards, so ending with Error 201 rather than 101 or 102
  // shows that this very file was found and read.
  const std::string noBoards = Settings("");
  return {
      {"no settings file and no argument", {}, {}, {}, {kNoStandardFile, "Usage: @PROG@ setting_file.xml"}},
      {"argument names nothing",
       {},
       {},
       {"missing.xml"},
       {"Settings file: missing.xml  does't exist in current path."}},
      {"argument names a directory", {}, {"conf.d"}, {"conf.d"}, {"Error 101: parsing, xml settings file \"conf.d\""}},
      {"white space only", {{"a.xml", " \n\t\n"}}, {}, {"a.xml"}, {"Error 101: parsing, xml settings file \"a.xml\""}},
      {"not well-formed",
       {{"a.xml", "<Settings><Server Password='x'>"}},
       {},
       {"a.xml"},
       {"Error 101: parsing, xml settings file \"a.xml\""}},
      {"zero bytes",
       {{"a.xml", ""}},
       {},
       {"a.xml"},
       {"Error 102 : Parsing, xml settings file \"a.xml\"", "the document has no root element"}},
      {"comment only",
       {{"a.xml", "<!-- boards go here -->\n"}},
       {},
       {"a.xml"},
       {"Error 102 : Parsing, xml settings file \"a.xml\"", "the document has no root element"}},
      {"declaration only",
       {{"a.xml", "<?xml version=\"1.0\"?>\n"}},
       {},
       {"a.xml"},
       {"Error 102 : Parsing, xml settings file \"a.xml\"", "the document has no root element"}},
      {"no Server element",
       {{"a.xml", "<Settings><server Password='x'/></Settings>"}},
       {},
       {"a.xml"},
       {"Error 102 : Parsing, xml settings file \"a.xml\"", "no Server element in the root element"}},
      {"no Password",
       {{"a.xml", "<Settings><Server TCPPort='5000'/></Settings>"}},
       {},
       {"a.xml"},
       {"Error 102 : Parsing, xml settings file \"a.xml\"", "Server element without a Password attribute"}},
      {"Relay without Description, after a good board",
       {{"a.xml",
         Settings(Board("/dev/x") + "  <RelayBoard Name=\"C\" Port=\"/dev/y\">\n    <Relay Name=\"R\" idx=\"1\"/>\n"
                                    "  </RelayBoard>\n")}},
       {},
       {"a.xml"},
       {"Error 102 : Parsing, xml settings file \"a.xml\"", "Relay element without a Description attribute (line 6)"}},
      {"no RelayBoard element", {{"a.xml", noBoards}}, {}, {"a.xml"}, {kNoDevices}},
      {"no board opens",
       {{"a.xml", Settings(Board(kMissingDevice) + Board("COM"))}},
       {},
       {"a.xml"},
       {std::string("Error: unable to open ") + kMissingDevice, "Error: unable to open /dev/ttyS-1", kNoDevices}},
      // settings.xml in the working directory wins over the argument.
      {"unreadable settings.xml beats a good argument",
       {{"good.xml", goodWithSim}},
       {"settings.xml"},
       {"good.xml"},
       {"Error 101: parsing, xml settings file \"settings.xml\""}},
      {"malformed settings.xml beats a good argument",
       {{"settings.xml", "<Settings>"}, {"good.xml", goodWithSim}},
       {},
       {"good.xml"},
       {"Error 101: parsing, xml settings file \"settings.xml\""}},
      {"settings.xml ignores an argument that names nothing",
       {{"settings.xml", noBoards}},
       {},
       {"missing.xml", "more", "arguments"},
       {kNoDevices}},
  };
}

TEST(StartUpProcess, EveryFailureEndsWithItsReport) {
  // One simulated board serves all the cases; only the rows with "@SIM@" in a file refer to it.
  sim::SimBoard board;
  for (const FailureCase& c : FailureCases()) {
    SCOPED_TRACE(c.label);
    // Made anew for each case, so a settings.xml written for one row cannot decide the outcome of
    // the next.
    TempDir dir;
    for (const std::string& name : c.directories) dir.MakeDir(name);
    WriteFiles(dir, c.files, board.DevicePath());

    Process server(testsupport::KestrovadPath(), c.args, dir.Path());
    // Fatal on purpose: a process that is still running has no exit code and no finished output
    // for the checks below.
    ASSERT_TRUE(server.Wait(kExitLimit)) << "still running; stderr: " << server.Output(Stream::Stderr);
    EXPECT_EQ(server.ExitCode(), 1) << server.Describe();
    std::vector<std::string> expected;
    for (const std::string& line : c.stderrLines) {
      // The usage line repeats the path the program was started with, which is known only at run
      // time.
      expected.push_back(ReplaceAll(line, "@PROG@", testsupport::KestrovadPath()));
    }
    // Comparing the two lists whole also checks the order, for instance both "unable to open"
    // lines before Error 201.
    EXPECT_EQ(server.Lines(Stream::Stderr), expected);
    EXPECT_EQ(server.Output(Stream::Stdout), "");
  }
}

// ---------------------------------------------------------------------------
// With a board that opens, the server stays up.
// ---------------------------------------------------------------------------

struct RunningCase {
  const char* label;
  // Both rows hold the same settings and differ in how the server comes to them: by the standard
  // name, or by the argument when no settings.xml is present.
  std::vector<File> files;
  std::vector<std::string> args;
};

TEST(StartUpProcess, KeepsRunningWhenOneBoardOpens) {
  // The board that opens comes first and the failing one second. One open board is enough to stay
  // up, and the failure of the other gives a line to wait for.
  const std::string settings = Settings(Board("@SIM@") + Board(kMissingDevice));
  const RunningCase cases[] = {
      {"settings.xml, argument ignored", {{"settings.xml", settings}}, {"missing.xml"}},
      {"settings file as argument", {{"boards.xml", settings}}, {"boards.xml"}},
  };
  sim::SimBoard board;
  for (const RunningCase& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    WriteFiles(dir, c.files, board.DevicePath());

    Process server(testsupport::KestrovadPath(), c.args, dir.Path());
    const std::string missing = std::string("Error: unable to open ") + kMissingDevice;
    // The second board is tried after the first, so its report shows that
    // start-up went past the first one.
    EXPECT_EQ(server.WaitForLine(Stream::Stderr, missing, kExitLimit), missing);
    // False means the half second passed without the process ending. Seeing the line alone would
    // not do, since a server about to exit prints it too.
    EXPECT_FALSE(server.Wait(milliseconds(500))) << server.Describe() << "; stderr: " << server.Output(Stream::Stderr);
    // "Error 2" is the beginning of the Error 201 report. No further waiting is needed because the
    // check above has already given it half a second to arrive.
    EXPECT_EQ(server.WaitForLine(Stream::Stderr, "Error 2", milliseconds(0)), std::nullopt);
    // A server that started well does not end by itself, so the case has to end it.
    server.Kill();
  }
}

// ---------------------------------------------------------------------------
// StartUp in-process: what it leaves in the process-wide variables.
// ---------------------------------------------------------------------------

// Runs StartUp from a fresh working directory (so that no settings.xml is
// found) and undoes what a successful start-up keeps.
class StartUpInProcess : public ::testing::Test {
 protected:
  // StartUp looks for settings.xml and boards.xml relative to the working directory, which belongs
  // to the whole process. The old directory is stored first so that TearDown can return to it.
  void SetUp() override {
    char buffer[4096];
    ASSERT_NE(getcwd(buffer, sizeof buffer), nullptr);
    previousDirectory_ = buffer;
    ASSERT_EQ(chdir(dir_.Path().c_str()), 0);
  }

  // A settings pointer that is not null marks a successful start; only then are there boards,
  // their array and the records to delete. The pointers in result_ are not cleared here, so
  // result_ must be replaced before this may run a second time.
  void TearDown() override {
    if (result_.settings != nullptr) {
      for (int i = 0; i < relayBoardDevCount; ++i) delete relayBoardDev[i];
      delete[] relayBoardDev;
      for (RBSettings* record : *result_.settings) delete record;
      delete result_.settings;
    }
    delete result_.history;  // after the boards, whose observers refer to it
    // These variables outlive the fixture. Left alone, they would point at deleted boards when the
    // next test starts.
    relayBoardDev = nullptr;
    relayBoardDevCount = 0;
    // After a run it may point into argument_, whose buffer goes away with the fixture.
    ptrSettingsFilePath = standardSettingsPath;
    EXPECT_EQ(chdir(previousDirectory_.c_str()), 0);
  }

  // Builds the argument list as main would get it, closed by a null pointer, and returns StartUp's
  // status: 0 for a start, 1 for a failure. A repeated call writes boards.xml anew, so one test
  // can run several contents in turn.
  int Run(const std::string& settingsContent) {
    dir_.WriteFile("boards.xml", settingsContent);
    argument_ = "boards.xml";
    char* argv[] = {program_.data(), argument_.data(), nullptr};
    return StartUp(2, argv, &result_);
  }

  // TearDown changes back to the earlier directory before this member is destroyed.
  TempDir dir_;
  StartupResult result_;
  std::string program_ = "kestrovad";
  // A member rather than a local of Run, because StartUp keeps a pointer to the argument that is
  // compared after Run has returned.
  std::string argument_;
  std::string previousDirectory_;
};

// The failing board is placed between two that open, so closing the gap would show: the third
// board would move to index 1 and the count would drop to 2.
TEST_F(StartUpInProcess, ABoardThatFailsKeepsItsSlotAbsent) {
  sim::SimBoard first;
  sim::SimBoard third;
  // A value different from the one in the file, so that the check for "secret" proves a
  // replacement.
  password = "old";
  // Fatal on failure, since the lines below follow pointers that only a successful start fills.
  ASSERT_EQ(Run("<Settings><Server Password=\"secret\" TCPPort=\"5000\"/>" + Board(first.DevicePath()) +
                Board(kMissingDevice) + Board(third.DevicePath()) + "</Settings>"),
            0);
  EXPECT_EQ(ptrSettingsFilePath, argument_.data());
  EXPECT_EQ(password, "secret");
  EXPECT_EQ(TCPPort, 5000);
  EXPECT_EQ(relayBoardDevCount, 3);
  ASSERT_NE(result_.settings, nullptr);
  ASSERT_EQ(result_.settings->size(), 3u);
  // Records keep the order of the elements in the file, and index 1 here is the same board as
  // relayBoardDev[1].
  EXPECT_EQ((*result_.settings)[1]->Port, kMissingDevice);
  EXPECT_NE(relayBoardDev[0], nullptr);
  // The failed board stays, absent, for the poller to reopen.
  ASSERT_NE(relayBoardDev[1], nullptr);
  EXPECT_FALSE(relayBoardDev[1]->Present());
  EXPECT_EQ(relayBoardDev[1]->Link(), LinkState::Down);
  EXPECT_NE(relayBoardDev[2], nullptr);
  EXPECT_TRUE(relayBoardDev[2]->Present());
  // Counts the boards that opened, in contrast to relayBoardDevCount, which is 3 because it
  // includes the absent one.
  EXPECT_EQ(result_.openedCount, 2);
}

// StartWithoutBoards lets start-up go on when no board opens, but not when
// none is configured; without it, no board opened is Error 201 as ever.
TEST_F(StartUpInProcess, StartWithoutBoardsServesBeforeAnyBoardOpens) {
  // The attribute is tried absent, in both spellings of false and in both of true. The last row
  // sets it to true with no board configured and still expects status 1.
  const struct {
    const char* attribute;
    std::string boards;
    int status;
  } cases[] = {
      {"", Board(kMissingDevice), 1},
      {" StartWithoutBoards=\"false\"", Board(kMissingDevice), 1},
      {" StartWithoutBoards=\"0\"", Board(kMissingDevice), 1},
      {" StartWithoutBoards=\"true\"", Board(kMissingDevice) + Board(kMissingDevice), 0},
      {" StartWithoutBoards=\"1\"", Board(kMissingDevice), 0},
      {" StartWithoutBoards=\"true\"", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.attribute) + " with " + c.boards);
    testing::internal::CaptureStderr();
    const int status =
        Run(std::string("<Settings><Server Password=\"p\"") + c.attribute + "/>" + c.boards + "</Settings>");
    const std::string errors = testing::internal::GetCapturedStderr();
    EXPECT_EQ(status, c.status);
    // One comparison checks both directions: a failed start must print Error 201 and a successful
    // one must not.
    EXPECT_EQ(errors.find(kNoDevices) != std::string::npos, c.status != 0) << errors;
    if (status != 0) continue;
    EXPECT_EQ(result_.openedCount, 0);
    // Being allowed to start does not drop the boards: each has its object, with the link down.
    for (int i = 0; i < relayBoardDevCount; ++i) EXPECT_EQ(relayBoardDev[i]->Link(), LinkState::Down);
    // A successful start must be released before the next row runs. The order matters: TearDown
    // deletes through result_, the fresh StartupResult then clears those pointers so that the
    // final TearDown cannot delete them again, and SetUp enters the temporary directory once more.
    TearDown();
    result_ = StartupResult();
    SetUp();
  }
}

TEST_F(StartUpInProcess, TCPPortIsAlwaysReplaced) {
  // A missing attribute and a text without digits both give 0. In " 42x" the leading blank is
  // skipped and reading stops at the x, giving 42, and 70000 comes through unchanged.
  const struct {
    const char* attribute;
    int expected;
  } cases[] = {{"", 0}, {" TCPPort=\"70000\"", 70000}, {" TCPPort=\"http\"", 0}, {" TCPPort=\" 42x\"", 42}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attribute);
    // No row expects this number, so a port left as it was would be noticed even where 0 is
    // expected.
    TCPPort = 12345;
    // No board: start-up fails with Error 201, after the Server element was read.
    EXPECT_EQ(Run(std::string("<Settings><Server Password=\"p\"") + c.attribute + "/></Settings>"), 1);
    EXPECT_EQ(TCPPort, c.expected);
  }
}

TEST_F(StartUpInProcess, LoginLimitsAndTheEmptyPasswordWarning) {
  // Zero, negative and non-numeric values fall back to the defaults 30 and 64, while a timeout
  // that is too large is cut to 86400 instead of being replaced by the default. An empty password
  // is warned about but does not by itself stop the reading.
  const struct {
    const char* attributes;
    int timeout;
    int pending;
    bool warned;
  } cases[] = {
      {" Password=\"p\"", 30, 64, false},
      {" Password=\"p\" LoginTimeout=\"5\" PendingLogins=\"8\"", 5, 8, false},
      {" Password=\"p\" LoginTimeout=\"0\" PendingLogins=\"-3\"", 30, 64, false},
      {" Password=\"p\" LoginTimeout=\"soon\" PendingLogins=\"many\"", 30, 64, false},
      {" Password=\"p\" LoginTimeout=\"99999999\"", 86400, 64, false},
      {" Password=\"\"", 30, 64, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attributes);
    // Neither limit is expected to be 1 in any row, so a value that was not written shows up.
    loginTimeoutSeconds = 1;
    pendingLoginLimit = 1;
    ::testing::internal::CaptureStderr();
    // No board: start-up fails with Error 201, after the Server element was read.
    EXPECT_EQ(Run(std::string("<Settings><Server") + c.attributes + "/></Settings>"), 1);
    const std::string errors = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(loginTimeoutSeconds, c.timeout);
    EXPECT_EQ(pendingLoginLimit, c.pending);
    EXPECT_EQ(errors.find("Warning: the Password attribute is empty") != std::string::npos, c.warned) << errors;
  }
  // Both limits are process-wide, so they are put back for the tests that run later in this
  // process.
  loginTimeoutSeconds = kDefaultLoginTimeoutSeconds;
  pendingLoginLimit = kDefaultPendingLogins;
}

TEST_F(StartUpInProcess, RecordsOfAFailedReadAreReleased) {
  // The leak checker of the sanitizer build catches a record left behind.
  EXPECT_EQ(Run(Settings(Board("/dev/a") + Board("/dev/b") + "  <RelayBoard Name=\"no port\"/>\n")), 1);
  // The two good boards were already read when the third failed for want of a Port. A null pointer
  // here also tells TearDown that there is nothing to delete.
  EXPECT_EQ(result_.settings, nullptr);
}

// ReadSettingsFile on its own: the Server element's values are taken as they
// are read, kept when a later RelayBoard element fails, and left as they were
// when the Server element itself fails.
std::string Render(const ServerElement& server) {
  // Joins the values into one string so that a row can state them all at once: "pw|0|0|30|64" is
  // password, port, StartWithoutBoards, login timeout and pending logins.
  return server.password + "|" + std::to_string(server.tcpPort) + "|" + (server.startWithoutBoards ? "1" : "0") + "|" +
         std::to_string(server.loginTimeoutSeconds) + "|" + std::to_string(server.pendingLoginLimit);
}

TEST(ReadSettingsFile, ServerValuesComeOnlyFromAServerElementReadWhole) {
  // The rendering of the values set before each read, with startWithoutBoards at its default of
  // false. In the "no Password" row the file does give a port of 7, yet the port must stay 1: the
  // element counts as a whole or not at all.
  const std::string untouched = "before|1|0|2|3";
  const struct {
    const char* label;
    std::string content;
    int status;
    std::string server;
    std::size_t records;
  } cases[] = {
      {"whole file", Settings(Board("/dev/a") + Board("/dev/b")), 0, "pw|0|0|30|64", 2},
      {"a board fails after the Server element",
       "<Settings><Server Password='x' TCPPort='7' StartWithoutBoards='1' LoginTimeout='9' PendingLogins='4'/>"
       "<RelayBoard Name='no port'/></Settings>",
       102, "x|7|1|9|4", 0},
      {"no Password", "<Settings><Server TCPPort='7'/></Settings>", 102, untouched, 0},
      {"no Server element", "<Settings><RelayBoard Port='/dev/a'/></Settings>", 102, untouched, 0},
      {"not XML", "<Settings>", 101, untouched, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const std::string path = dir.WriteFile("s.xml", c.content);
    ServerElement server;
    server.password = "before";
    server.tcpPort = 1;
    server.loginTimeoutSeconds = 2;
    server.pendingLoginLimit = 3;
    std::vector<RBSettings*> records;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(ReadSettingsFile(path.c_str(), &server, &records), c.status);
    const std::string errors = ::testing::internal::GetCapturedStderr();
    // Searching backwards from position 0 tests whether the output starts with the text. For
    // status 0 the text is "Error 0", which must not be there.
    EXPECT_EQ(errors.rfind("Error " + std::to_string(c.status), 0) == 0, c.status != 0) << errors;
    EXPECT_EQ(Render(server), c.server);
    // A failed read hands over no records, even if boards before the bad one were fine.
    EXPECT_EQ(records.size(), c.records);
    // The vector holds plain pointers, so clearing it alone would not free the records; the caller
    // has to release them.
    ReleaseRecords(&records);
  }
}

// What reading content as the settings file s.xml in dir gave: its path, the
// status, the Server element's values and standard error.
struct SettingsRead {
  std::string path;
  int status = 0;
  ServerElement server;
  std::string errors;
};

// The records are released before returning because no caller looks at them; what the tests need
// is in the Server element and the report. The capture ends before any check runs, so messages of
// failed checks stay out of the errors.
SettingsRead ReadSettingsText(const TempDir& dir, const std::string& content) {
  SettingsRead read;
  read.path = dir.WriteFile("s.xml", content);
  std::vector<RBSettings*> records;
  ::testing::internal::CaptureStderr();
  read.status = ReadSettingsFile(read.path.c_str(), &read.server, &records);
  read.errors = ::testing::internal::GetCapturedStderr();
  ReleaseRecords(&records);
  return read;
}

// A settings file of one Server element with the password and attributes.
SettingsRead ReadServerAttributes(const TempDir& dir, const std::string& attributes) {
  // Password is already there, so the attributes must not name it again: a repeated attribute is
  // not well-formed XML. The missing boards do no harm, as Error 201 comes from StartUp and not
  // from ReadSettingsFile.
  return ReadSettingsText(dir, "<Settings><Server Password='pw' " + attributes + "/></Settings>");
}

// The history's bounds: whole numbers within their range, or the start
// stops naming the attribute; without them, 30 days and 100,000 entries.
TEST(ReadSettingsFile, HistoryBounds) {
  // 3650 and 10000000 are the largest values accepted, and the rows with one more are refused. The
  // twenty-digit number does not fit a 64-bit long and must be refused rather than wrap round or
  // be clipped. Blanks, signs, suffixes and exponents are refused too, unlike for TCPPort.
  const struct {
    const char* attributes;
    int status;
    int days;
    long entries;
  } cases[] = {
      {"", 0, 30, 100000},
      {"HistoryDays='7' HistoryEntries='500'", 0, 7, 500},
      {"HistoryDays='3650' HistoryEntries='10000000'", 0, 3650, 10000000},
      {"HistoryDays='0'", 102, 0, 0},
      {"HistoryDays='3651'", 102, 0, 0},
      {"HistoryDays='-1'", 102, 0, 0},
      {"HistoryDays='7d'", 102, 0, 0},
      {"HistoryDays=' 7'", 102, 0, 0},
      {"HistoryDays=''", 102, 0, 0},
      {"HistoryEntries='10000001'", 102, 0, 0},
      {"HistoryEntries='99999999999999999999'", 102, 0, 0},
      {"HistoryEntries='1e5'", 102, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attributes);
    TempDir dir;
    const SettingsRead read = ReadServerAttributes(dir, c.attributes);
    EXPECT_EQ(read.status, c.status);
    const std::string& errors = read.errors;
    const ServerElement& server = read.server;
    if (c.status != 0) {
      // Takes the attribute's name from the row itself: "HistoryDays='0'" has its equals sign at
      // 11, which leaves "HistoryDays". A failing row must therefore begin with the attribute at
      // fault.
      const std::string named = std::string(c.attributes).substr(0, std::string(c.attributes).find('='));
      // The text stops before the upper bound, which differs between the two attributes.
      EXPECT_NE(errors.find(named + " must be a whole number from 1 to "), std::string::npos) << errors;
      continue;
    }
    EXPECT_EQ(server.historyDays, c.days);
    EXPECT_EQ(server.historyEntries, c.entries);
  }
}

// The poller's pace: PollPauseMs a whole number of milliseconds up to a
// minute, AnswerWait fixed or early; without them the pace is unchanged.
TEST(ReadSettingsFile, PollPace) {
  const struct {
    const char* attributes;
    int status;
    // -1 means that the attribute was not given. It has to differ from 0, which is a valid pause,
    // and it cannot be asked for in the file, where '-1' is refused.
    int pauseMs;
    // Set by the exact word "early" only; the spelling is case-sensitive, so 'Early' is an error
    // and not a synonym.
    bool early;
    const char* error;
  } cases[] = {
      {"", 0, -1, false, ""},
      {"PollPauseMs='100' AnswerWait='early'", 0, 100, true, ""},
      {"PollPauseMs='0'", 0, 0, false, ""},
      {"PollPauseMs='60000' AnswerWait='fixed'", 0, 60000, false, ""},
      {"PollPauseMs='60001'", 102, 0, false, "PollPauseMs must be a whole number from 0 to 60000"},
      {"PollPauseMs='-1'", 102, 0, false, "PollPauseMs must be a whole number from 0 to 60000"},
      {"PollPauseMs='1.5'", 102, 0, false, "PollPauseMs must be a whole number from 0 to 60000"},
      {"PollPauseMs=' 100'", 102, 0, false, "PollPauseMs must be a whole number from 0 to 60000"},
      {"PollPauseMs=''", 102, 0, false, "PollPauseMs must be a whole number from 0 to 60000"},
      {"AnswerWait='Early'", 102, 0, false, "AnswerWait must be \"fixed\" or \"early\""},
      {"AnswerWait=''", 102, 0, false, "AnswerWait must be \"fixed\" or \"early\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attributes);
    TempDir dir;
    const SettingsRead read = ReadServerAttributes(dir, c.attributes);
    EXPECT_EQ(read.status, c.status);
    const std::string& errors = read.errors;
    const ServerElement& server = read.server;
    if (c.status != 0) {
      EXPECT_NE(errors.find(c.error), std::string::npos) << errors;
      continue;
    }
    EXPECT_EQ(server.pollPauseMs, c.pauseMs);
    EXPECT_EQ(server.earlyAnswers, c.early);
  }
}

// The state file sits beside the settings file unless its path is absolute;
// a bad StartState on the Server element stops the start like any bad value.
TEST(ReadSettingsFile, StateFileAndStartState) {
  // The labels are more than trace text: the check of the failing rows uses "empty" to choose the
  // attribute the report must name.
  const struct {
    const char* label;
    const char* attributes;
    int status;
    std::string stateFile;  // after the settings folder, "/" for an absolute path
    StartPolicy policy;
  } cases[] = {
      {"neither", "", 0, "", StartPolicy::Init},
      {"relative", "StateFile='state/kestrova.db' StartState='restore'", 0, "state/kestrova.db", StartPolicy::Restore},
      {"absolute", "StateFile='/var/lib/kestrova/state.db' StartState='keep'", 0, "/", StartPolicy::Keep},
      {"empty", "StateFile=''", 102, "", StartPolicy::Init},
      {"bad start", "StartState='remember'", 102, "", StartPolicy::Init},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const SettingsRead read = ReadServerAttributes(dir, c.attributes);
    EXPECT_EQ(read.status, c.status);
    const std::string& errors = read.errors;
    const ServerElement& server = read.server;
    if (c.status != 0) {
      // Turning one side into a std::string makes this compare the text; two plain pointers would
      // compare addresses.
      EXPECT_NE(errors.find(c.label == std::string("empty") ? "StateFile" : "StartState"), std::string::npos) << errors;
      continue;
    }
    EXPECT_EQ(server.startPolicy, c.policy);
    // The slash is only a mark in the table for the absolute row, whose path must come through
    // unchanged.
    if (c.stateFile == "/") {
      EXPECT_EQ(server.stateFile, "/var/lib/kestrova/state.db");
    } else if (c.stateFile.empty()) {
      EXPECT_EQ(server.stateFile, "");
    } else {
      // A relative path is resolved against the folder of the settings file, so the state file
      // does not depend on the working directory.
      EXPECT_EQ(server.stateFile, dir.Path() + "/" + c.stateFile);
    }
  }
}

// Schedules: read from every board, each with its board's index; a bad one
// (or a bad value on the Server element they use) stops the start with Error
// 102 and the fault as the report's second line, keeping no schedule.
TEST(ReadSettingsFile, Schedules) {
  const std::string place = "Latitude='52.52' Longitude='13.405'";
  // Relay is counted from 1 in the file and from 0 once read: '1' here appears as "0/0/lights" on
  // the first board, and '2' in lightsOff as "1/1/lights" on the second.
  const std::string lightsOn = "<Schedule Name='lights' Relay='1' Action='on' Sun='sunset-15m'/>";
  const std::string lightsOff = "<Schedule Name='lights' Relay='2' Action='off' Cron='30 23 * * *'/>";
  // Names need to be unique only within a board. The reports count boards from 0, but a schedule
  // without a name is given by its position from 1, hence "Schedule 1 of board 0". Latitude
  // without Longitude is refused even when no schedule uses it.
  const struct {
    const char* label;
    std::string server;  // attributes of the Server element
    std::string first;   // children of the first and the second RelayBoard element
    std::string second;
    int status;
    std::string expected;  // "board/relay/name" of each schedule, or the report's second line
  } cases[] = {
      {"two boards, one name", place, lightsOn, lightsOff, 0, "0/0/lights 1/1/lights"},
      {"cron needs no place", "", lightsOff, "", 0, "0/1/lights"},
      {"sun without place", "", "", lightsOn, 102,
       "Schedule \"lights\" of board 1: Sun needs Latitude and Longitude on the Server element"},
      {"duplicate on a board", place, lightsOn + lightsOff, "", 102,
       "Schedule \"lights\" of board 0: Name is taken by an earlier schedule of the board"},
      {"bad cron on the second board", place, lightsOn, "<Schedule Name='x' Relay='1' Action='on' Cron='0 24 * * *'/>",
       102, "Schedule \"x\" of board 1: Cron: hour: 24 is out of range 0-23"},
      {"nameless", place, "<Schedule Relay='1' Action='on' Cron='* * * * *'/>", "", 102,
       "Schedule 1 of board 0: Name is missing"},
      {"half a place", "Latitude='52.52'", "", "", 102, "Latitude needs Longitude beside it"},
      {"bad clock check", "ClockCheck='ntp'", "", "", 102, "ClockCheck must be plausible, kernel or none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir dir;
    const SettingsRead read = ReadSettingsText(
        dir, "<Settings><Server Password='pw' " + c.server + "/><RelayBoard Name='A' Port='/dev/a'>" + c.first +
                 "</RelayBoard><RelayBoard Name='B' Port='/dev/b'>" + c.second + "</RelayBoard></Settings>");
    EXPECT_EQ(read.status, c.status);
    const std::string& errors = read.errors;
    const ServerElement& server = read.server;
    if (c.status != 0) {
      // The whole report must match, so the path appears as it was passed in, one line gives the
      // fault and nothing follows.
      EXPECT_EQ(errors, "Error 102 : Parsing, xml settings file \"" + read.path + "\"\n" + c.expected + "\n");
      // Holds even where an earlier schedule was good, as with the bad cron on the second board
      // after a valid one on the first.
      EXPECT_TRUE(server.schedules.empty());
      continue;
    }
    EXPECT_EQ(errors, "");
    std::string got;
    for (const ScheduleSettings& s : server.schedules) {
      // Schedules of all the boards share one list, so the board index is what tells two of the
      // same name apart.
      got += (got.empty() ? "" : " ") + std::to_string(s.board) + "/" + std::to_string(s.relay) + "/" + s.name;
    }
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace
