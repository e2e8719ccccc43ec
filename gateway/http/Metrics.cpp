// Metrics: see Metrics.h.
#include "Metrics.h"

#include <cstdio>
#include <utility>

#include "HttpApi.h"

namespace kestrova::gateway {

namespace {

using Labels = std::vector<std::pair<const char*, std::string>>;

// A value in the shortest form that reads back as the same number, so that
// bucket bounds read "0.0005" and "1" rather than long decimals.
std::string Number(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", value);
  return text;
}

// Writes one family: its HELP and TYPE lines once, then its samples.
class Family {
 public:
  // The header goes out on construction, so a family whose loop yields no samples still shows its
  // HELP and TYPE lines. name and help are written unescaped and must hold no line feed. Only the
  // name pointer is kept, so the text it points to must outlive the Family.
  Family(std::string& out, const char* name, const char* type, const char* help) : out_(out), name_(name) {
    out_ += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
  }

  // Appends one line, name plus suffix, labels, value. In a family x, the label le="+Inf", value 7
  // and suffix _bucket give x_bucket{le="+Inf"} 7. Label names go in as they are; only their
  // values are escaped.
  void Sample(const Labels& labels, const std::string& value, const char* suffix = "") {
    out_ += name_;
    out_ += suffix;
    if (!labels.empty()) {
      out_ += '{';
      for (std::size_t i = 0; i < labels.size(); ++i) {
        if (i != 0) out_ += ',';
        out_ += labels[i].first;
        out_ += "=\"" + EscapeLabelValue(labels[i].second) + "\"";
      }
      out_ += '}';
    }
    out_ += ' ' + value + '\n';
  }
  void Sample(const Labels& labels, std::uint64_t value, const char* suffix = "") {
    Sample(labels, std::to_string(value), suffix);
  }

  // The cumulative buckets ending in +Inf, then the sum and the count.
  void Histogram(const Labels& labels, const DurationCounts& counts) {
    // counts.buckets holds separate counts per range, while the format wants running totals: 3, 2,
    // 1 is written as 3, 5, 6.
    std::uint64_t total = 0;
    Labels bucket = labels;
    // le must stay the last label, since the loop rewrites it through back(). The sum and count
    // below use the caller's labels, which lack it.
    bucket.emplace_back("le", "");
    for (std::size_t i = 0; i < counts.buckets.size(); ++i) {
      total += counts.buckets[i];
      // The entry past the last bound is the overflow bucket. The series ends in a single +Inf
      // only while buckets has exactly one entry more than kDurationBounds.
      bucket.back().second = i < kDurationBounds.size() ? Number(kDurationBounds[i]) : "+Inf";
      Sample(bucket, total, "_bucket");
    }
    char sum[48];
    // Fixed decimals, because the %g of Number keeps six digits: a sum of 123456.789 would read
    // 123457 and small additions would not show.
    std::snprintf(sum, sizeof sum, "%.9f", counts.SumSeconds());
    Sample(labels, sum, "_sum");
    // The same running total as the +Inf bucket, so the two agree as the format requires.
    Sample(labels, total, "_count");
  }

 private:
  std::string& out_;
  const char* name_;
};

// The result points into sessions and is valid only while that vector is unchanged. Null means no
// entry for the server, which callers render as zero counts.
const SessionCounts* CountsOf(const std::vector<SessionCounts>& sessions, const std::string& server) {
  for (const SessionCounts& counts : sessions) {
    if (counts.server == server) return &counts;
  }
  return nullptr;
}

}  // namespace

// One pass over the input, so a backslash added here is not escaped again: a"b becomes a\"b. Other
// bytes, UTF-8 sequences included, pass unchanged.
std::string EscapeLabelValue(const std::string& value) {
  std::string escaped;
  escaped.reserve(value.size());
  for (char c : value) {
    switch (c) {
      case '\\': escaped += "\\\\"; break;
      case '"': escaped += "\\\""; break;
      case '\n': escaped += "\\n"; break;
      default: escaped += c;
    }
  }
  return escaped;
}

std::string RenderMetrics(const std::vector<ServerInfo>& servers, const std::vector<SessionCounts>& sessions,
                          const FrontEndCounts& frontEnds) {
  std::string out;
  {
    // All families append to the same text, so each must write its last sample before the next is
    // constructed; the block scopes keep them apart.
    Family online(out, "kestrova_server_online", "gauge",
                  "Whether the gateway is logged in to the server (1) or not (0).");
    for (const ServerInfo& server : servers) online.Sample({{"server", server.name}}, server.online ? 1 : 0);
  }
  {
    Family reconnects(out, "kestrova_session_reconnects_total", "counter",
                      "Logins to the server after the session's first one.");
    for (const ServerInfo& server : servers) {
      const SessionCounts* counts = CountsOf(sessions, server.name);
      // A server without session counts still gets a sample, at 0, so its series exists from the
      // start.
      reconnects.Sample({{"server", server.name}}, counts != nullptr ? counts->reconnects : 0);
    }
  }
  {
    Family commands(out, "kestrova_command_duration_seconds", "histogram",
                    "Round trip of each command line the gateway sent to the server, until its answer.");
    for (const ServerInfo& server : servers) {
      const SessionCounts* counts = CountsOf(sessions, server.name);
      commands.Histogram({{"server", server.name}}, counts != nullptr ? counts->commands : DurationCounts{});
    }
  }
  {
    Family links(out, "kestrova_board_link", "gauge",
                 "The board's link as the server reports it: 1 for its state, 0 for the others; only while the "
                 "server is online.");
    for (const ServerInfo& server : servers) {
      // An offline server's links are only what it said last.
      if (!server.online) continue;
      for (const BoardInfo& board : server.boards) {
        // A silent board gives 0 for answering, 1 for silent and 0 for down. A new LinkState must
        // be added to this list, or a board in that state would show only zeros.
        for (LinkState state : {LinkState::Answering, LinkState::Silent, LinkState::Down}) {
          links.Sample({{"server", server.name}, {"board", std::to_string(board.index)}, {"state", LinkName(state)}},
                       board.link == state ? 1 : 0);
        }
      }
    }
  }
  {
    Family relays(out, "kestrova_relay_on", "gauge",
                  "Whether the relay is on (1) or off (0); only for boards whose state is known.");
    for (const ServerInfo& server : servers) {
      for (const BoardInfo& board : server.boards) {
        if (!board.available) continue;
        for (int relay = 0; relay < kRelays; ++relay) {
          relays.Sample(
              {{"server", server.name}, {"board", std::to_string(board.index)}, {"relay", std::to_string(relay)}},
              board.relays[static_cast<std::size_t>(relay)].on ? 1 : 0);
        }
      }
    }
  }
  {
    Family messages(out, "kestrova_mqtt_messages_total", "counter",
                    "MQTT messages the gateway received (in) and published (out).");
    messages.Sample({{"direction", "in"}}, frontEnds.mqttIn);
    messages.Sample({{"direction", "out"}}, frontEnds.mqttOut);
  }
  {
    Family refused(out, "kestrova_commands_refused_total", "counter",
                   "MQTT commands the gateway did not carry out, by reason.");
    // The index serves as both enum value and array position, so Refusal must number its reasons
    // from 0 without gaps. Reasons that never occurred are written too, with their zero.
    for (std::size_t i = 0; i < kRefusalCount; ++i) {
      refused.Sample({{"reason", RefusalName(static_cast<Refusal>(i))}}, frontEnds.refused[i]);
    }
  }
  {
    Family requests(out, "kestrova_http_requests_total", "counter",
                    "HTTP requests the gateway answered, by status code.");
    // Only status codes present in httpAnswers get a sample.
    for (const auto& answer : frontEnds.httpAnswers)
      requests.Sample({{"code", std::to_string(answer.first)}}, answer.second);
  }
  // Each header and sample ends in a line feed, so the text does too, as the format demands of its
  // last line.
  return out;
}

}  // namespace kestrova::gateway
