// The gateway's metrics text, in-process: the duration buckets, the label
// escaping, the histogram's cumulative buckets and totals, which series the
// model gives, the bounded front-end counts and the Metrics setting.
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "DurationHistogram.h"
#include "FrontEndCounters.h"
#include "GatewaySettings.h"
#include "Metrics.h"
#include "TempDir.h"

namespace {

using namespace kestrova::gateway;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// Splits at newlines and keeps the order of the text. A newline at the very end gives no extra
// empty line, so whether the text ends in one has to be checked on the text itself.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The samples of the text: the part before the value, and the value.
std::map<std::string, std::string> Samples(const std::string& text) {
  // The map sorts by series name and keeps only the last of two equal names, so checks on the
  // order of lines go through Lines() instead.
  std::map<std::string, std::string> samples;
  for (const std::string& line : Lines(text)) {
    if (line.empty() || line[0] == '#') continue;
    // The last space, because a label value may hold spaces of its own:
    // kestrova_server_online{server="home"} 1 splits into everything up to the closing brace, and
    // "1".
    const std::size_t space = line.rfind(' ');
    samples[line.substr(0, space)] = line.substr(space + 1);
  }
  return samples;
}

// A bound holds the durations up to and including itself; past the last,
// the overflow bucket.
TEST(DurationHistogram, EachDurationLandsInTheFirstBucketThatHoldsIt) {
  struct Case {
    nanoseconds duration;
    std::size_t bucket;
  };
  // The cases sit on both sides of a bound: 500 us is still in bucket 0, one nanosecond more is in
  // bucket 1. Likewise 10 s is in bucket 13, the last with a bound, and one nanosecond more in 14,
  // the overflow. A negative duration counts in bucket 0.
  const std::vector<Case> cases = {
      {nanoseconds(0), 0},         {microseconds(500), 0}, {nanoseconds(500001), 1},  {milliseconds(1), 1},
      {microseconds(1001), 2},     {milliseconds(250), 8}, {milliseconds(10000), 13}, {nanoseconds(10000000001), 14},
      {std::chrono::hours(1), 14}, {nanoseconds(-5), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.duration.count()) + " ns");
    DurationHistogram histogram;
    histogram.Observe(c.duration);
    const DurationCounts counts = histogram.Read();
    // Every bucket is compared, not just the expected one: Read() gives separate counts, and the
    // running totals appear only in the rendered text.
    for (std::size_t i = 0; i < counts.buckets.size(); ++i) EXPECT_EQ(counts.buckets[i], i == c.bucket ? 1U : 0U) << i;
    EXPECT_EQ(counts.Count(), 1U);
  }
}

TEST(Metrics, LabelValuesAreEscaped) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"plain-name_1", "plain-name_1"}, {"back\\slash", "back\\\\slash"}, {"say \"hi\"", "say \\\"hi\\\""},
      {"two\nlines", "two\\nlines"},    {"\\\"\n", "\\\\\\\"\\n"},        {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(EscapeLabelValue(c.first), c.second) << c.first;

  // The text uses the escaped form wherever a label carries a name.
  ServerInfo odd;
  // One name with all three characters that need escaping: a quote, a backslash and a newline.
  odd.name = "a\"b\\c\nd";
  // The server has neither session counts nor boards here, and still gets its online series, with
  // 0 because it was never set online.
  const std::string text = RenderMetrics({odd}, {}, {});
  EXPECT_NE(text.find("kestrova_server_online{server=\"a\\\"b\\\\c\\nd\"} 0\n"), std::string::npos) << text;
  // The escaped form has a backslash between the a and the quote, so this finds a raw name in any
  // series, not only in the one above.
  EXPECT_EQ(text.find("a\"b"), std::string::npos) << text;
}

// Two servers, one with boards in each link state and counts; the text is
// checked line by line for what a scraper relies on.
class RenderedMetrics : public ::testing::Test {
 protected:
  // Runs anew for each test, so a test may change samples without touching the next one's.
  RenderedMetrics() {
    ServerInfo home;
    home.name = "home";
    home.online = true;
    home.boards.resize(3);
    // The index becomes the board label in the text, so each board needs its own.
    for (int i = 0; i < 3; ++i) home.boards[static_cast<std::size_t>(i)].index = i;
    home.boards[0].link = LinkState::Answering;
    home.boards[0].available = true;
    home.boards[0].relays[0].on = true;
    home.boards[0].relays[5].on = true;
    home.boards[1].link = LinkState::Silent;
    home.boards[1].relays[2].on = true;  // a stale state: not shown
    home.boards[2].link = LinkState::Down;
    ServerInfo shed;  // offline: what it said last about its board is not shown
    shed.name = "shed";
    shed.boards.resize(1);
    shed.boards[0].link = LinkState::Answering;
    shed.boards[0].relays[0].on = true;
    servers = {home, shed};

    DurationHistogram histogram;
    // One lands in the first bucket, two in the second, one in the 0.05 s bucket and one past the
    // last bound. The sum is 0.0003 + 2 x 0.0007 + 0.04 + 20 = 20.0417 s, which the histogram test
    // expects.
    for (auto d :
         {microseconds(300), microseconds(700), microseconds(700), microseconds(40000), microseconds(20000000)}) {
      histogram.Observe(d);
    }
    sessions = {SessionCounts{"home", 3, histogram.Read()}};  // shed has none yet

    FrontEndCounters counters;
    for (int i = 0; i < 4; ++i) counters.MqttIn();
    counters.MqttOut();
    counters.Refused(Refusal::Unreadable);
    // Refusals are counted by reason, whether given directly as above or derived from the Fleet's
    // outcome as here.
    counters.Refused(RefusalOf(Outcome::Unavailable));
    counters.Refused(RefusalOf(Outcome::Unavailable));
    // 99 and 600 lie just outside the range of statuses that are counted, and must leave no series
    // behind.
    for (unsigned status : {200U, 200U, 401U, 404U, 99U, 600U}) counters.HttpAnswered(status);
    text = RenderMetrics(servers, sessions, counters.Read());
    samples = Samples(text);
  }

  std::vector<ServerInfo> servers;
  std::vector<SessionCounts> sessions;
  std::string text;
  // The tests read this with operator[], which adds a missing name with an empty value: a series
  // absent from the text then fails the comparison as "" against its number.
  std::map<std::string, std::string> samples;
};

TEST_F(RenderedMetrics, EveryFamilyHasHelpAndTypeOnceBeforeItsSamples) {
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  std::map<std::string, std::string> types;  // family, type
  std::set<std::string> helped;
  // A single pass in text order: types and helped hold only what came earlier, so a sample placed
  // before its HELP or TYPE line fails.
  for (const std::string& line : Lines(text)) {
    std::istringstream words(line);
    std::string first, second, name, rest;
    words >> first;
    if (first == "#") {
      words >> second >> name;
      std::getline(words, rest);
      EXPECT_EQ(name.rfind("kestrova_", 0), 0U) << line;
      EXPECT_FALSE(rest.empty()) << line;
      if (second == "HELP") {
        EXPECT_TRUE(helped.insert(name).second) << "second HELP: " << line;
      }
      if (second == "TYPE") {
        // What getline left in rest starts with the space after the name; substr(1) drops it, so "
        // gauge" is stored as "gauge".
        EXPECT_TRUE(types.emplace(name, rest.substr(1)).second) << "second TYPE: " << line;
      }
      continue;
    }
    const std::string metric = first.substr(0, first.find('{'));
    std::string family = metric;
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
      const std::string s = suffix;
      // A histogram declares only its base name, so kestrova_command_duration_seconds_bucket is
      // looked up as kestrova_command_duration_seconds. A metric declared under its full name
      // keeps it, even if it ends in one of these suffixes.
      if (types.count(metric) == 0 && metric.size() > s.size() &&
          metric.compare(metric.size() - s.size(), s.size(), s) == 0) {
        family = metric.substr(0, metric.size() - s.size());
      }
    }
    // This has to end the test on failure: the types[family] lookups below would otherwise add an
    // empty entry for an undeclared family and blur the final comparison.
    ASSERT_EQ(types.count(family), 1U) << "sample before its TYPE: " << line;
    EXPECT_EQ(helped.count(family), 1U) << line;
    if (family != metric) {
      EXPECT_EQ(types[family], "histogram") << line;
    }
    if (types[family] == "counter") {
      EXPECT_NE(family.rfind("_total"), std::string::npos) << line;
    }
  }
  const std::map<std::string, std::string> want = {
      {"kestrova_server_online", "gauge"},
      {"kestrova_session_reconnects_total", "counter"},
      {"kestrova_command_duration_seconds", "histogram"},
      {"kestrova_board_link", "gauge"},
      {"kestrova_relay_on", "gauge"},
      {"kestrova_mqtt_messages_total", "counter"},
      {"kestrova_commands_refused_total", "counter"},
      {"kestrova_http_requests_total", "counter"},
  };
  // Whole maps are compared, so a new family fails here until it is added to the table, just as a
  // lost one does.
  EXPECT_EQ(types, want);
}

TEST_F(RenderedMetrics, HistogramBucketsAreCumulativeAndEndInInfWithSumAndCount) {
  // 300 us and 2x 700 us, 40 ms, 20 s (past every bound).
  const std::map<std::string, std::string> want = {
      {"0.0005", "1"}, {"0.001", "3"}, {"0.0025", "3"}, {"0.005", "3"}, {"0.01", "3"},
      {"0.025", "3"},  {"0.05", "4"},  {"0.1", "4"},    {"0.25", "4"},  {"0.5", "4"},
      {"1", "4"},      {"2.5", "4"},   {"5", "4"},      {"10", "4"},    {"+Inf", "5"},
  };
  // Taken from the lines, since in the sorted samples map "+Inf" would come before the digits.
  std::vector<std::string> order;
  for (const std::string& line : Lines(text)) {
    const std::string prefix = "kestrova_command_duration_seconds_bucket{server=\"home\",le=\"";
    // The bound is what stands between the prefix and the next quote.
    if (line.rfind(prefix, 0) == 0)
      order.push_back(line.substr(prefix.size(), line.find('"', prefix.size()) - prefix.size()));
  }
  ASSERT_EQ(order.size(), want.size());
  EXPECT_EQ(order.back(), "+Inf");
  for (const auto& bucket : want) {
    EXPECT_EQ(samples["kestrova_command_duration_seconds_bucket{server=\"home\",le=\"" + bucket.first + "\"}"],
              bucket.second)
        << bucket.first;
  }
  EXPECT_EQ(samples["kestrova_command_duration_seconds_count{server=\"home\"}"], "5");
  // Compared as a number, so the test does not fix how many digits the sum is written with.
  EXPECT_DOUBLE_EQ(std::stod(samples["kestrova_command_duration_seconds_sum{server=\"home\"}"]), 20.0417);
  // A server without counts yet still has its (empty) histogram and counter.
  EXPECT_EQ(samples["kestrova_command_duration_seconds_bucket{server=\"shed\",le=\"+Inf\"}"], "0");
  EXPECT_EQ(samples["kestrova_command_duration_seconds_count{server=\"shed\"}"], "0");
  EXPECT_EQ(samples["kestrova_session_reconnects_total{server=\"home\"}"], "3");
  EXPECT_EQ(samples["kestrova_session_reconnects_total{server=\"shed\"}"], "0");
}

TEST_F(RenderedMetrics, ModelSeriesFollowTheFleet) {
  // A board has one link series per state, with 1 on the state it is in and 0 on the others.
  // LinkState::Down appears as "not-open".
  const std::vector<std::pair<std::string, const char*>> present = {
      {"kestrova_server_online{server=\"home\"}", "1"},
      {"kestrova_server_online{server=\"shed\"}", "0"},
      {"kestrova_board_link{server=\"home\",board=\"0\",state=\"answering\"}", "1"},
      {"kestrova_board_link{server=\"home\",board=\"0\",state=\"silent\"}", "0"},
      {"kestrova_board_link{server=\"home\",board=\"0\",state=\"not-open\"}", "0"},
      {"kestrova_board_link{server=\"home\",board=\"1\",state=\"silent\"}", "1"},
      {"kestrova_board_link{server=\"home\",board=\"1\",state=\"answering\"}", "0"},
      {"kestrova_board_link{server=\"home\",board=\"2\",state=\"not-open\"}", "1"},
      {"kestrova_relay_on{server=\"home\",board=\"0\",relay=\"0\"}", "1"},
      {"kestrova_relay_on{server=\"home\",board=\"0\",relay=\"1\"}", "0"},
      {"kestrova_relay_on{server=\"home\",board=\"0\",relay=\"5\"}", "1"},
      {"kestrova_relay_on{server=\"home\",board=\"0\",relay=\"7\"}", "0"},
  };
  for (const auto& p : present) EXPECT_EQ(samples[p.first], p.second) << p.first;
  // Relay states only where the board's state is known; links only for boards the server has.
  for (const auto& sample : samples) {
    if (sample.first.rfind("kestrova_relay_on", 0) == 0) {
      EXPECT_NE(sample.first.find("board=\"0\""), std::string::npos) << sample.first;
    }
    // home has boards 0 to 2, so 3 would be the first one too many.
    EXPECT_EQ(sample.first.find("board=\"3\""), std::string::npos) << sample.first;
    if (sample.first.rfind("kestrova_board_link", 0) == 0 || sample.first.rfind("kestrova_relay_on", 0) == 0) {
      // Only the board series of an offline server are left out; its online, reconnect and
      // duration series stay, so the name alone may appear elsewhere.
      EXPECT_EQ(sample.first.find("shed"), std::string::npos) << sample.first;
    }
  }
}

TEST_F(RenderedMetrics, FrontEndCountsHaveFixedLabels) {
  EXPECT_EQ(samples["kestrova_mqtt_messages_total{direction=\"in\"}"], "4");
  EXPECT_EQ(samples["kestrova_mqtt_messages_total{direction=\"out\"}"], "1");
  // Every reason is listed, counted or not, so that a rate can start from 0.
  std::set<std::string> reasons;
  // Collected before the lookups of single reasons below, because a lookup with operator[] would
  // add a missing reason to samples and so to this count.
  for (const auto& sample : samples) {
    const std::string prefix = "kestrova_commands_refused_total{reason=\"";
    if (sample.first.rfind(prefix, 0) == 0) reasons.insert(sample.first.substr(prefix.size()));
  }
  EXPECT_EQ(reasons.size(), kRefusalCount);
  EXPECT_EQ(samples["kestrova_commands_refused_total{reason=\"unreadable\"}"], "1");
  EXPECT_EQ(samples["kestrova_commands_refused_total{reason=\"unavailable\"}"], "2");
  EXPECT_EQ(samples["kestrova_commands_refused_total{reason=\"queue-full\"}"], "0");
  // Only statuses seen, ascending; none outside 100..599.
  std::vector<std::string> codes;
  for (const std::string& line : Lines(text)) {
    if (line.rfind("kestrova_http_requests_total{", 0) == 0) codes.push_back(line);
  }
  // Whole lines in text order, so this checks the values, the ascending order and the absence of
  // other codes at once.
  EXPECT_EQ(codes, (std::vector<std::string>{"kestrova_http_requests_total{code=\"200\"} 2",
                                             "kestrova_http_requests_total{code=\"401\"} 1",
                                             "kestrova_http_requests_total{code=\"404\"} 1"}));
}

TEST(Metrics, EveryFailedOutcomeHasItsOwnReason) {
  // The table is written by hand, not drawn from the enum: a new failed Outcome is covered only
  // once it has a row here.
  const std::vector<std::pair<Outcome, const char*>> cases = {
      {Outcome::UnknownServer, "unknown-server"}, {Outcome::UnknownBoard, "unknown-board"},
      {Outcome::UnknownRelay, "unknown-relay"},   {Outcome::BadValue, "bad-value"},
      {Outcome::Unavailable, "unavailable"},      {Outcome::Unreachable, "unreachable"},
      {Outcome::Unsupported, "unsupported"},
  };
  for (const auto& c : cases) EXPECT_STREQ(RefusalName(RefusalOf(c.first)), c.second);
}

// Metrics="open" or "login" (the default); anything else is a settings error.
TEST(Metrics, MetricsSettingAsATable) {
  // open matters only where ok is true; a refused setting gives no settings to compare.
  struct Case {
    const char* attribute;
    bool ok;
    bool open;
  };
  const std::vector<Case> cases = {
      {"", true, false},
      {" Metrics=\"login\"", true, false},
      {" Metrics=\"open\"", true, true},
      {" Metrics=\"Open\"", false, false},
      {" Metrics=\"\"", false, false},
      {" Metrics=\"yes\"", false, false},
  };
  testsupport::TempDir dir;
  dir.WriteFile("pw", "secret\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.attribute);
    const std::string path = dir.WriteFile(
        "gw.xml",
        std::string("<Gateway><Server Name=\"a\" Host=\"h\" Port=\"1\" PasswordFile=\"pw\"/><Http Users=\"u\"") +
            c.attribute + "/></Gateway>");
    // Both ways out check ok: a bad value that loads fails in the try block, a good one that is
    // refused fails in the catch block.
    try {
      const GatewaySettings settings = LoadGatewaySettings(path);
      EXPECT_TRUE(c.ok);
      EXPECT_EQ(settings.http.metricsOpen, c.open);
    } catch (const GatewaySettingsError& e) {
      EXPECT_FALSE(c.ok) << e.what();
      // The message must name the element, its line and the attribute, then the accepted values,
      // so that the user can find and correct the setting.
      EXPECT_NE(std::string(e.what()).find("Http element (line 1): Metrics="), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find("must be \"open\" or \"login\""), std::string::npos) << e.what();
    }
  }
}

}  // namespace
