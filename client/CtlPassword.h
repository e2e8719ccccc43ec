// CtlPassword: where kestrovactl's password comes from: --password-file,
// else KESTROVA_PASSWORD, else a prompt without echo when standard input is a
// terminal (the terminal gets its echo back whatever signal arrives). Never
// from the command line. Single-threaded.
#pragma once

#include <string>

#include "CtlOptions.h"

namespace kestrova::ctl {

// The password for options; throws UsageError when there is none.
std::string ObtainPassword(const Options& options);

}  // namespace kestrova::ctl
