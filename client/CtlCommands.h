// CtlCommands: kestrovactl's one table of subcommands (kSubcommands), the
// dispatcher that runs an entry of it for main and for the interactive shell
// alike, the help built from the table, and the shell. Single-threaded.
#pragma once

#include <string>

#include "CtlOptions.h"
#include "CtlSession.h"

namespace kestrova::ctl {

// --help: kHelp with the table's summary in place.
std::string HelpText();
// Runs the subcommand name with args; its exit status.
int Dispatch(Session& session, const std::string& name, const Args& args);

}  // namespace kestrova::ctl
