// Reading Schedule elements and the Server element's Latitude, Longitude and
// ClockCheck: what a good element yields, and the exact line a bad one stops
// the start with.
#include "ScheduleSettings.h"

#include <gtest/gtest.h>
#include <tinyxml2.h>

#include <optional>
#include <string>
#include <vector>

#include "RBSettings.h"

namespace {

// The first child element of the parsed document, for reading as a RelayBoard
// or Server element.
class Element {
 public:
  // A constructor cannot use ASSERT_EQ, which returns from the function. A text that does not
  // parse is therefore recorded as a failure, with the text itself, and the object is still built.
  explicit Element(const std::string& xml) { EXPECT_EQ(document_.Parse(xml.c_str()), tinyxml2::XML_SUCCESS) << xml; }
  // The node belongs to document_, so the pointer is good only while this Element lives. Callers
  // keep the Element in a named variable for as long as they read from it. It is null when the
  // document has no element.
  const tinyxml2::XMLElement* Get() const { return document_.FirstChildElement(); }

 private:
  tinyxml2::XMLDocument document_;
};

// One digit for each weekday from 0 to 6, where 0 is Sunday: "SAT,SUN" gives 1000001 and "1-5"
// gives 0111110. An absent set has its own words, so it cannot be confused with a set that holds
// all seven days.
std::string Days(const std::optional<DaySet>& days) {
  if (!days) return "every day";
  std::string bits;
  for (int weekday = 0; weekday < 7; ++weekday) bits += days->Contains(weekday) ? '1' : '0';
  return bits;
}

// The switch has no default, so a compiler that warns about unhandled enumerators can point here
// when a kind is added. Such a kind would otherwise render as "?" and fail its comparison.
std::string KindName(ScheduleActionKind kind) {
  switch (kind) {
    case ScheduleActionKind::On: return "on";
    case ScheduleActionKind::Off: return "off";
    case ScheduleActionKind::Pulse: return "pulse";
    case ScheduleActionKind::OnFor: return "on-for";
    case ScheduleActionKind::OffFor: return "off-for";
  }
  return "?";
}

// "board|name|relay|action|when|days|catchUp"; when is "cron" or the sun
// event with its offset in minutes, e.g. "sunset-15".
std::string Render(const ScheduleSettings& s) {
  // This word stays when both cron and sun are set as well as when none is. A reader that broke
  // the rule of exactly one trigger would thus show up in the comparison instead of passing as
  // either.
  std::string when = "neither";
  if (s.cron && !s.sun) when = "cron";
  if (s.sun && !s.cron) {
    // std::to_string writes a minus by itself, so only the plus is added, for zero too: -15 gives
    // "sunset-15", 60 gives "sunrise+60" and 0 gives "sunrise+0".
    when = (s.sun->event == SunEvent::Sunrise ? "sunrise" : "sunset") +
           std::string(s.sun->offsetMinutes >= 0 ? "+" : "") + std::to_string(s.sun->offsetMinutes);
  }
  // The relay is printed as it is stored, counted from 0, while the attribute counts from 1:
  // Relay='8' renders as 7. The amount is printed for on and off as well, where it is 0.
  return std::to_string(s.board) + "|" + s.name + "|" + std::to_string(s.relay) + "|" + KindName(s.action.kind) + ":" +
         std::to_string(s.action.amount) + "|" + when + "|" + Days(s.days) + "|" + (s.catchUp ? "1" : "0");
}

// The default place for Read, so that cases with a Sun attribute are not stopped for want of
// coordinates. A test about the missing place passes std::nullopt instead.
const Place kBerlin{52.52, 13.405};

// The schedules of a board (index 2, so that the index shows) read with or
// without the Server's place: each rendered, or the line of the error.
std::vector<std::string> Read(const std::string& schedules, const std::optional<Place>& place = kBerlin) {
  // The attributes of the wrapper are in single quotes, as are those in the cases, which keeps the
  // C++ literals free of escapes. The element has to outlive the ReadSchedules call below, which
  // works on its nodes.
  const Element board("<RelayBoard Name='B' Port='p'>" + schedules + "</RelayBoard>");
  std::vector<ScheduleSettings> read;
  try {
    // An error discards whatever was read before it: the result is then the single error line,
    // even when earlier schedules of the board were good. Successes and errors share one return
    // type, so each test compares against a plain list of strings.
    ReadSchedules(board.Get(), 2, place, &read);
  } catch (const SettingsError& e) {
    return {e.what()};
  }
  std::vector<std::string> rendered;
  for (const ScheduleSettings& s : read) rendered.push_back(Render(s));
  return rendered;
}

// Covers the conversions as well as the plain copies: Relay 1 to 8 becomes 0 to 7, "sunset-15m"
// becomes -15 minutes, "+1h" becomes 60, and an absent CatchUp means false. The long names check
// both the full range of allowed punctuation, after XML entities are resolved, and the upper limit
// of 64 characters.
TEST(ReadSchedules, GoodElementsYieldTheirValues) {
  const struct {
    std::string xml;
    std::string expected;
  } cases[] = {
      {"<Schedule Name='lights-off' Relay='1' Action='off' Cron='30 23 * * *'/>",
       "2|lights-off|0|off:0|cron|every day|0"},
      {"<Schedule Name='lights-on' Relay='8' Action='on' Sun='sunset-15m'/>",
       "2|lights-on|7|on:0|sunset-15|every day|0"},
      {"<Schedule Name='irrigation' Relay='2' Action='on-for:1200' Cron='0 6 * * MON,WED,FRI'/>",
       "2|irrigation|1|on-for:1200|cron|every day|0"},
      {"<Schedule Name='bell' Relay='4' Action='pulse:20' Sun='sunrise+1h' Days='SAT,SUN'/>",
       "2|bell|3|pulse:20|sunrise+60|1000001|0"},
      {"<Schedule Name='vent' Relay='5' Action='off-for:604800' Sun='sunrise' Days='1-5'/>",
       "2|vent|4|off-for:604800|sunrise+0|0111110|0"},
      {"<Schedule Name='heat' Relay='3' Action='on' Cron='0 6 * * *' CatchUp='true'/>",
       "2|heat|2|on:0|cron|every day|1"},
      {"<Schedule Name='cool' Relay='3' Action='off' Cron='0 6 * * *' CatchUp='1'/>",
       "2|cool|2|off:0|cron|every day|1"},
      {"<Schedule Name='a' Relay='3' Action='off' Cron='0 6 * * *' CatchUp='false'/>", "2|a|2|off:0|cron|every day|0"},
      // A timed action may say it does not catch up.
      {"<Schedule Name='b' Relay='3' Action='pulse:1' Cron='0 6 * * *' CatchUp='0'/>",
       "2|b|2|pulse:1|cron|every day|0"},
      // Unknown attributes are passed over, as elsewhere in the file.
      {"<Schedule Name='c' Relay='6' Action='on' Cron='* * * * *' Colour='red'/>", "2|c|5|on:0|cron|every day|0"},
      {"<Schedule Name='~!\"#$%&amp;()*+,-./0123456789:;&lt;=>?@[\\]^_`{|}' Relay='1' Action='on' Cron='* * * * *'/>",
       "2|~!\"#$%&()*+,-./0123456789:;<=>?@[\\]^_`{|}|0|on:0|cron|every day|0"},
      {"<Schedule Name='" + std::string(64, 'n') + "' Relay='1' Action='on' Cron='* * * * *'/>",
       "2|" + std::string(64, 'n') + "|0|on:0|cron|every day|0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    // The whole list is compared, so a schedule read twice or an additional one fails just as a
    // wrong value does.
    EXPECT_EQ(Read(c.xml), std::vector<std::string>{c.expected});
  }
}

TEST(ReadSchedules, ABoardsSchedulesInDocumentOrderNamesUniqueOnlyWithinIt) {
  // Only direct Schedule children count: the Relay element is passed over, and the schedule inside
  // Group is not found. The names "z" and "a" stand in reverse alphabetical order, so a reader
  // that sorted them would fail.
  EXPECT_EQ(Read("<Relay idx='1' Name='R' Description='D'/>"
                 "<Schedule Name='z' Relay='1' Action='on' Cron='0 7 * * *'/>"
                 "<Group><Schedule Name='nested' Relay='1' Action='on' Cron='0 7 * * *'/></Group>"
                 "<Schedule Name='a' Relay='1' Action='off' Cron='0 8 * * *'/>"),
            (std::vector<std::string>{"2|z|0|on:0|cron|every day|0", "2|a|0|off:0|cron|every day|0"}));
  // A board without schedules is valid and yields an empty list, not an error.
  EXPECT_EQ(Read(""), std::vector<std::string>{});
  // The two elements differ in relay, action and trigger, which leaves the equal name as the only
  // possible clash. The error names the later element.
  EXPECT_EQ(Read("<Schedule Name='z' Relay='1' Action='on' Cron='0 7 * * *'/>"
                 "<Schedule Name='z' Relay='2' Action='off' Sun='sunset'/>"),
            std::vector<std::string>{"Schedule \"z\" of board 2: Name is taken by an earlier schedule of the board"});
}

// The expected lines are exact, since they are what a user gets to find the fault by. A schedule
// is named by its Name once that is valid, and by its position counted from 1 before that.
// Relay='4294967297' is 2^32 + 1 and would become 1 if it were cut to 32 bits, so it checks that
// range is tested on the full number.
TEST(ReadSchedules, ABadElementStopsWithALineNamingItAndTheFault) {
  // Valid remaining attributes, so that in the cases using them only the Name can be at fault.
  const std::string good = " Relay='1' Action='on' Cron='* * * * *'";
  const struct {
    std::string xml;
    const char* line;
  } cases[] = {
      // Without a valid Name the schedule is named by its place on the board.
      {"<Schedule Relay='1' Action='on' Cron='* * * * *'/>", "Schedule 1 of board 2: Name is missing"},
      {"<Schedule Name=''" + good + "/>",
       "Schedule 1 of board 2: Name must be 1 to 64 printable characters without blanks"},
      {"<Schedule Name='a b'" + good + "/>",
       "Schedule 1 of board 2: Name must be 1 to 64 printable characters without blanks"},
      {"<Schedule Name='a&#10;b'" + good + "/>",
       "Schedule 1 of board 2: Name must be 1 to 64 printable characters without blanks"},
      {"<Schedule Name='gr\xc3\xbcn'" + good + "/>",
       "Schedule 1 of board 2: Name must be 1 to 64 printable characters without blanks"},
      {"<Schedule Name='" + std::string(65, 'n') + "'" + good + "/>",
       "Schedule 1 of board 2: Name must be 1 to 64 printable characters without blanks"},
      {"<Schedule Name='ok'" + good + "/><Schedule Name='ok too'" + good + "/>",
       "Schedule 2 of board 2: Name must be 1 to 64 printable characters without blanks"},

      {"<Schedule Name='s' Action='on' Cron='* * * * *'/>", "Schedule \"s\" of board 2: Relay is missing"},
      {"<Schedule Name='s' Relay='0' Action='on' Cron='* * * * *'/>",
       "Schedule \"s\" of board 2: Relay must be a relay idx from 1 to 8"},
      {"<Schedule Name='s' Relay='9' Action='on' Cron='* * * * *'/>",
       "Schedule \"s\" of board 2: Relay must be a relay idx from 1 to 8"},
      {"<Schedule Name='s' Relay=' 1' Action='on' Cron='* * * * *'/>",
       "Schedule \"s\" of board 2: Relay must be a relay idx from 1 to 8"},
      {"<Schedule Name='s' Relay='1x' Action='on' Cron='* * * * *'/>",
       "Schedule \"s\" of board 2: Relay must be a relay idx from 1 to 8"},
      {"<Schedule Name='s' Relay='+1' Action='on' Cron='* * * * *'/>",
       "Schedule \"s\" of board 2: Relay must be a relay idx from 1 to 8"},
      {"<Schedule Name='s' Relay='4294967297' Action='on' Cron='* * * * *'/>",
       "Schedule \"s\" of board 2: Relay must be a relay idx from 1 to 8"},

      {"<Schedule Name='s' Relay='1' Cron='* * * * *'/>", "Schedule \"s\" of board 2: Action is missing"},
      {"<Schedule Name='s' Relay='1' Action='toggle' Cron='* * * * *'/>",
       "Schedule \"s\" of board 2: Action: must be on, off, pulse:<tenths>, on-for:<seconds> or off-for:<seconds>"},
      {"<Schedule Name='s' Relay='1' Action='pulse:0' Cron='* * * * *'/>",
       "Schedule \"s\" of board 2: Action: pulse takes tenths of a second from 1 to 255"},

      {"<Schedule Name='s' Relay='1' Action='on'/>", "Schedule \"s\" of board 2: needs Cron or Sun"},
      {"<Schedule Name='s' Relay='1' Action='on' Cron='* * * * *' Sun='sunset'/>",
       "Schedule \"s\" of board 2: Cron and Sun exclude each other: give one"},
      {"<Schedule Name='s' Relay='1' Action='on' Cron='0 24 * * *'/>",
       "Schedule \"s\" of board 2: Cron: hour: 24 is out of range 0-23"},
      {"<Schedule Name='s' Relay='1' Action='on' Cron='0 6 * * MON' Days='SAT'/>",
       "Schedule \"s\" of board 2: Days goes only with Sun; Cron has its own day fields"},

      {"<Schedule Name='s' Relay='1' Action='on' Cron='* * * * *' CatchUp='yes'/>",
       "Schedule \"s\" of board 2: CatchUp must be true, false, 1 or 0"},
      {"<Schedule Name='s' Relay='1' Action='on' Cron='* * * * *' CatchUp='TRUE'/>",
       "Schedule \"s\" of board 2: CatchUp must be true, false, 1 or 0"},
      {"<Schedule Name='s' Relay='1' Action='on' Cron='* * * * *' CatchUp='2'/>",
       "Schedule \"s\" of board 2: CatchUp must be true, false, 1 or 0"},
      {"<Schedule Name='s' Relay='1' Action='pulse:5' Cron='* * * * *' CatchUp='true'/>",
       "Schedule \"s\" of board 2: CatchUp goes only with Action on or off"},
      {"<Schedule Name='s' Relay='1' Action='on-for:5' Cron='* * * * *' CatchUp='1'/>",
       "Schedule \"s\" of board 2: CatchUp goes only with Action on or off"},

      // The first fault of the element is the one named.
      {"<Schedule Name='s' Relay='9' Action='toggle'/>",
       "Schedule \"s\" of board 2: Relay must be a relay idx from 1 to 8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.xml);
    // A single line is expected even for the case with two elements, where the first is good: the
    // second one's fault replaces the whole result.
    EXPECT_EQ(Read(c.xml), std::vector<std::string>{c.line});
  }
}

// The Sun and Days reasons are their parsers' own; the line carries them
// whole after the attribute's name.
TEST(ReadSchedules, SunAndDaysFaultsCarryTheParsersReason) {
  // The expected reason is fetched from the parser itself, so rewording a parser's message does
  // not break this test. What is checked is that the reader passes the message on unchanged.
  const struct {
    const char* attribute;
    const char* value;
  } cases[] = {
      {"Sun", "moonrise"}, {"Sun", ""},  {"Sun", "sunset+13h"}, {"Sun", "sunset 15m"},
      {"Days", "FUNDAY"},  {"Days", ""}, {"Days", "8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.attribute) + "=" + c.value);
    const std::string attribute = c.attribute;
    std::string reason;
    if (attribute == "Sun") {
      // ASSERT rather than EXPECT: if the parser accepted the value there would be no reason to
      // compare with, and the rest of the case would mean nothing.
      ASSERT_FALSE(ParseSunSpec(c.value, &reason));
    } else {
      ASSERT_FALSE(DaySet::Parse(c.value, &reason));
    }
    // An empty reason would let a line that ends after the colon match, hiding that the user gets
    // no explanation.
    ASSERT_FALSE(reason.empty());
    // Days is refused without Sun, so a Days case needs a good Sun beside it for its own fault to
    // be reached. A Sun case must not get one, because an attribute given twice is not well-formed
    // XML.
    const std::string sun = attribute == "Sun" ? "" : " Sun='sunset'";
    EXPECT_EQ(Read("<Schedule Name='s' Relay='1' Action='on'" + sun + " " + attribute + "='" + c.value + "'/>"),
              std::vector<std::string>{"Schedule \"s\" of board 2: " + attribute + ": " + reason});
  }
}

TEST(ReadSchedules, SunNeedsTheServersPlaceCronDoesNot) {
  // The place is passed as absent although the Sun text is good, so the fault lies with the Server
  // element, and the message sends the user there.
  EXPECT_EQ(
      Read("<Schedule Name='s' Relay='1' Action='on' Sun='sunset'/>", std::nullopt),
      std::vector<std::string>{"Schedule \"s\" of board 2: Sun needs Latitude and Longitude on the Server element"});
  // The same call with Cron succeeds, which shows that the place is asked for only when a schedule
  // uses the sun.
  EXPECT_EQ(Read("<Schedule Name='s' Relay='1' Action='on' Cron='0 7 * * *'/>", std::nullopt),
            std::vector<std::string>{"2|s|0|on:0|cron|every day|0"});
}

TEST(ReadSchedules, ABoardTakesABoundedNumberOfSchedules) {
  std::string many;
  // One more than the limit. The names s1 to s257 are all different, because a repeated name would
  // raise its own error and hide the one about the number.
  for (int n = 1; n <= 257; ++n) {
    many += "<Schedule Name='s" + std::to_string(n) + "' Relay='1' Action='on' Cron='* * * * *'/>";
  }
  // The element over the limit is named by its position, although it has a valid Name.
  EXPECT_EQ(Read(many), std::vector<std::string>{"Schedule 257 of board 2: a board takes at most 256 schedules"});
  // Cuts off the last element, from its opening "<Schedule" to the end of the text, which leaves
  // exactly 256. The limit itself must still be accepted.
  many.erase(many.rfind("<Schedule"));
  EXPECT_EQ(Read(many).size(), 256u);
}

// A text whose word before the colon is a known timed kind gets that kind's range as its reason,
// even when the colon is missing, as in "pulse". Anything else, "on:5" and "Pulse:5" included,
// gets the general list. Only digits make an amount: signs, blanks, hex and fractions are refused,
// while leading zeros are allowed, so "pulse:007" is 7.
TEST(ParseScheduleAction, Texts) {
  // These reasons come without the "Action: " that ReadSchedules puts before them in its error
  // line.
  const std::string onOff = "must be on, off, pulse:<tenths>, on-for:<seconds> or off-for:<seconds>";
  const std::string pulse = "pulse takes tenths of a second from 1 to 255";
  const std::string onFor = "on-for takes seconds from 1 to 604800";
  const std::string offFor = "off-for takes seconds from 1 to 604800";
  const struct {
    const char* text;
    std::string expected;  // "kind:amount", or the reason
  } cases[] = {
      {"on", "on:0"},
      {"off", "off:0"},
      {"pulse:1", "pulse:1"},
      {"pulse:255", "pulse:255"},
      {"pulse:007", "pulse:7"},
      {"on-for:1", "on-for:1"},
      {"on-for:604800", "on-for:604800"},
      {"off-for:60", "off-for:60"},
      {"", onOff},
      {"ON", onOff},
      {" on", onOff},
      {"on ", onOff},
      {"on:5", onOff},
      {"Pulse:5", onOff},
      {"pulse", pulse},
      {"pulse:", pulse},
      {"pulse:0", pulse},
      {"pulse:256", pulse},
      {"pulse:-1", pulse},
      {"pulse:+5", pulse},
      {"pulse: 5", pulse},
      {"pulse:5x", pulse},
      {"pulse:1:2", pulse},
      {"pulse:0x10", pulse},
      {"on-for:0", onFor},
      {"on-for:604801", onFor},
      {"on-for:99999999999999999999", onFor},
      {"off-for:", offFor},
      {"off-for:1.5", offFor},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Declared anew for each case, so a reason left from an earlier text cannot make a later one
    // pass.
    std::string reason;
    const std::optional<ScheduleAction> action = ParseScheduleAction(c.text, &reason);
    // One string stands for either outcome, so a text accepted by mistake shows the kind and
    // amount it was read as next to the reason that was expected. The number with twenty digits
    // does not fit in 64 bits and has to end in the reason, not in a wrapped amount.
    EXPECT_EQ(action ? KindName(action->kind) + ":" + std::to_string(action->amount) : reason, c.expected);
  }
  // The reason is optional.
  EXPECT_FALSE(ParseScheduleAction("x", nullptr));
}

// The match is exact: another case or a trailing blank gives no value. The parser returns no
// reason, unlike the one for actions; the wording for the user comes from
// ReadScheduleServerValues.
TEST(ParseClockCheck, Words) {
  const struct {
    const char* text;
    std::optional<ClockCheck> expected;
  } cases[] = {
      {"plausible", ClockCheck::Plausible},
      {"kernel", ClockCheck::Kernel},
      {"none", ClockCheck::None},
      {"", std::nullopt},
      {"Kernel", std::nullopt},
      {"none ", std::nullopt},
      {"ntp", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseClockCheck(c.text), c.expected);
  }
}

// Both coordinates are optional, but only together, and their limits are inclusive: -90 and 180
// pass, -91 and 180.01 do not. Without ClockCheck the result is the same as for "plausible", while
// an empty ClockCheck is an error, not the default.
TEST(ReadScheduleServerValues, PlaceAndClockCheck) {
  const std::string latitude = "Latitude must be decimal degrees from -90 to 90";
  const std::string longitude = "Longitude must be decimal degrees from -180 to 180";
  const struct {
    const char* attributes;
    std::string expected;  // "latitude,longitude|check" (place "none"), or the error
  } cases[] = {
      {"", "none|0"},
      {"Latitude='52.52' Longitude='13.405'", "52.520000,13.405000|0"},
      {"Latitude='-90' Longitude='180'", "-90.000000,180.000000|0"},
      {"Latitude='90' Longitude='-180' ClockCheck='none'", "90.000000,-180.000000|2"},
      {"ClockCheck='kernel'", "none|1"},
      {"ClockCheck='plausible'", "none|0"},
      {"Latitude='52.52'", "Latitude needs Longitude beside it"},
      {"Longitude='13.4'", "Longitude needs Latitude beside it"},
      {"Latitude='90.5' Longitude='0'", latitude},
      {"Latitude='-91' Longitude='0'", latitude},
      {"Latitude='0' Longitude='180.01'", longitude},
      {"Latitude='52.5N' Longitude='13.4'", latitude},
      {"Latitude='' Longitude='13.4'", latitude},
      {"Latitude='5e1' Longitude='13.4'", latitude},
      {"Latitude='52.5' Longitude='east'", longitude},
      // A bad value is refused even before the other coordinate is missed.
      {"Latitude='x'", latitude},
      {"ClockCheck='ntp'", "ClockCheck must be plausible, kernel or none"},
      {"ClockCheck=''", "ClockCheck must be plausible, kernel or none"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.attributes);
    // The Password attribute stands in each case as something the function has to pass over.
    const Element server(std::string("<Server Password='pw' ") + c.attributes + "/>");
    std::string got;
    try {
      const ScheduleServerValues values = ReadScheduleServerValues(server.Get());
      // std::to_string writes six decimals, which is why 13.405 is expected as 13.405000.
      got = values.place ? std::to_string(values.place->latitude) + "," + std::to_string(values.place->longitude)
                         : "none";
      // The enumerator's number is compared: 0 is plausible, 1 kernel and 2 none. Reordering
      // ClockCheck means changing the expected strings above.
      got += "|" + std::to_string(static_cast<int>(values.clockCheck));
    } catch (const SettingsError& e) {
      // The error text replaces anything gathered so far, so a case expects either values or one
      // message, never a mixture.
      got = e.what();
    }
    EXPECT_EQ(got, c.expected);
  }
}

}  // namespace
