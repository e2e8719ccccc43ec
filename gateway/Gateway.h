// Gateway: start-up and shutdown of kestrova-gateway around its units: the
// settings, the fleet of server sessions and the front ends.
//
// RunGateway owns everything it starts and stops it in reverse order when
// SIGTERM or SIGINT arrives. Call it once, from the main thread, before any
// other thread exists (it blocks those signals for every thread it starts).
#pragma once

namespace kestrova::gateway {

// The program: settings file from argv[1], else gateway.xml in the working
// directory. Returns the exit status: 1 after a start-up failure (one line on
// standard error), 0 after an orderly stop.
int RunGateway(int argc, char** argv);

}  // namespace kestrova::gateway
