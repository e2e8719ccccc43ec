// kestrovactl: drives a Kestrova server from the command line.
//
// Global options, then one subcommand from kSubcommands, which is the one
// table of what the tool can do; Dispatch runs an entry from it for main and
// for the interactive shell alike. Arguments are checked before anything is
// sent; the connection and login happen on first use. Every failure ends
// with one message on standard error and the exit status of its kind (see
// kHelp). Single-threaded.
#include <signal.h>

#include <exception>
#include <iostream>
#include <string>

#include "CtlCommands.h"
#include "CtlOptions.h"
#include "CtlSession.h"
#include "KestrovaClient.h"

namespace {

using namespace kestrova;
using namespace kestrova::ctl;

// Failures ---------------------------------------------------------------

int ExitStatusOf(ErrorKind kind) {
  switch (kind) {
    case ErrorKind::BadRequest: return kExitUsage;
    case ErrorKind::ConnectFailed: return kExitConnect;
    case ErrorKind::NoGreeting: return kExitNoGreeting;
    case ErrorKind::AuthError: return kExitAuthError;
    case ErrorKind::WrongPassword: return kExitWrongPassword;
    case ErrorKind::Timeout: return kExitTimeout;
    case ErrorKind::Closed:
    case ErrorKind::Protocol: return kExitProtocol;
  }
  return kExitFailure;
}

int Fail(const std::string& message, int status) {
  std::cout.flush();
  std::cerr << kProgram << ": " << message << std::endl;
  return status;
}

int Run(int argc, char** argv) {
  const Options options = ParseCommandLine(Args(argv + 1, argv + argc));
  if (options.help) {
    std::cout << HelpText();
    return kExitOk;
  }
  if (options.version) {
    std::cout << kProgram << " " << KESTROVA_VERSION << "\n";
    return kExitOk;
  }
  if (options.subcommand.empty()) {
    throw UsageError("no subcommand given");
  }
  Session session(options);
  return Dispatch(session, options.subcommand, options.args);
}

}  // namespace

int main(int argc, char** argv) {
  // A send to a server that has gone must fail with an error, not end the
  // process before it can say so.
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, nullptr);

  int status = kExitFailure;
  try {
    status = Run(argc, argv);
  } catch (const UsageError& e) {
    return Fail(std::string(e.what()) + "\nTry 'kestrovactl --help'.", kExitUsage);
  } catch (const ClientError& e) {
    return Fail(e.what(), ExitStatusOf(e.kind()));
  } catch (const NotSupported& e) {
    return Fail(e.what(), kExitProtocol);
  } catch (const std::exception& e) {
    return Fail(e.what(), kExitFailure);
  }
  std::cout.flush();
  if (!std::cout) {
    return Fail("cannot write the output", kExitFailure);
  }
  return status;
}
