// ServerSettings: reading the settings file at start-up: the Server
// element's values and one RBSettings record per RelayBoard element.
//
// Runs on the main thread during start-up only, before any other thread
// exists. The records it makes belong to the caller.
#pragma once

#include <vector>

#include "RBSettings.h"

// Deletes every record in settings and empties it.
void ReleaseRecords(std::vector<RBSettings*>* settings);
