// Metrics: the gateway's metrics as Prometheus text (exposition format 0.0.4),
// served at /metrics.
//
// RenderMetrics writes one text from copies: the Fleet's snapshot (servers
// online, board links, relay states), its sessions' counts (reconnections,
// command round trips) and the front ends' counts (MQTT messages, refused
// commands, HTTP answers). Every family carries HELP and TYPE lines and the
// kestrova_ prefix; every label value is escaped. The label values come from
// the settings and the servers' board counts, or from small fixed sets, so
// the text stays bounded. Pure functions; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "Fleet.h"
#include "FrontEndCounters.h"

namespace kestrova::gateway {

constexpr char kMetricsContentType[] = "text/plain; version=0.0.4; charset=utf-8";

// A label value as the text format writes it between double quotes:
// backslash, double quote and line feed escaped with a backslash.
std::string EscapeLabelValue(const std::string& value);

std::string RenderMetrics(const std::vector<ServerInfo>& servers, const std::vector<SessionCounts>& sessions,
                          const FrontEndCounts& frontEnds);

}  // namespace kestrova::gateway
