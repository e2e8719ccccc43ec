// SystemError: the system's text for an errno value.
//
// strerror's buffer is shared by every thread; client threads, the poller
// and the gateway's threads build error texts at the same time, so all of
// them come here. Keeps no state; safe from any thread.
#pragma once

#include <string>

// The text for error, or "Unknown error N" when the system has none.
std::string SystemErrorText(int error);
