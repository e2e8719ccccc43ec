// LoginFloor: the floor for whole logins. A single-threaded event loop in a
// process of its own (this program again, with --login-floor) that does what
// a login asks of a server and nothing more: it accepts, sends the greeting
// and a challenge, reads the answer line, compares it with the answer it
// computed once at its start, sends "AuthStatus OK" with the count and state
// replies, and closes. It makes no thread, no random challenge and no digest
// per login, so logins per second against it are what the kernel and the
// loopback cost at the limit of the machine.
//
// LoginFloorProcess owns the child; the child owns its listening socket and
// serves any number of connections until it is killed. The password reaches
// it in its environment, never on its command line.
//
// Thread-safety: Port() may be read from any thread; the rest belongs to the
// thread that made the object.
#pragma once

#include <string>

#include "BenchIo.h"

namespace bench {

// The loop never ends by itself: the child is killed with the object.
class LoginFloorProcess : public PeerProcess {
 public:
  // welcome: the lines a server sends behind "AuthStatus OK\n" (its count
  // and state replies), sent as they are.
  LoginFloorProcess(const std::string& password, const std::string& welcome);
};

// The child's side: argv[2] is the welcome in hex; the listening socket is
// descriptor 3. Returns the exit status.
int RunLoginFloor(int argc, char** argv);
constexpr char kLoginFloorOption[] = "--login-floor";

}  // namespace bench
