// HttpApi: the JSON API under /api/v1, independent of the HTTP library.
//
// HandleApi maps one request (method, path below /api/v1, body, the caller's
// role) to a status and a JSON body through one route table: reading servers,
// boards and relays from the Fleet's snapshot, and switching through the
// Fleet's commands. A "hold" is a renewable lease on a relay: a pulse the
// server times, so that a client that stops renewing lets go by itself.
// Switching is done for the actor "http:<user>". The Render* functions give the JSON that the
// API and the event stream share. Stateless; safe from any thread (the Fleet is).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "Fleet.h"
#include "Users.h"

namespace kestrova::gateway {

struct ApiRequest {
  std::string method;  // GET, POST, PUT, ...; HEAD is handled as GET
  std::string path;    // below /api/v1, starting with '/'
  std::string body;
  Role role = Role::ReadOnly;
  std::string user{};  // the caller's user name: the server records its switching as "http:<user>"
  // The query's parameters as given (unescaped), at most kMaxQueryParameters.
  std::vector<std::pair<std::string, std::string>> query{};
};

constexpr std::size_t kMaxQueryParameters = 16;

struct ApiResponse {
  int status = 200;
  std::string body;   // JSON
  std::string allow;  // for 405: the methods the path takes
};

ApiResponse HandleApi(Fleet& fleet, const ApiRequest& request);

// {"error": message, "status": status}
ApiResponse ApiError(int status, const std::string& message);


std::string RenderServers(const std::vector<ServerInfo>& servers);
// One event-stream message ("event: ...\ndata: ...\n\n") for a change.
std::string RenderChangeEvent(const Change& change);
// The "snapshot" event with every server.
std::string RenderSnapshotEvent(const std::vector<ServerInfo>& servers);

// A relay's pulse length in seconds: 0.1 to 25.5 in steps of a tenth.
constexpr int kMinPulseTenths = 1;
constexpr int kMaxPulseTenths = 255;
// The lease of a hold sent without its own length: long enough to outlast a
// renewal's trip on a busy link, short enough that a lost client lets go soon.
constexpr int kDefaultHoldTenths = 15;

}  // namespace kestrova::gateway
