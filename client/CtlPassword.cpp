#include "CtlPassword.h"

#include <signal.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "SystemError.h"

namespace kestrova::ctl {

// Password ---------------------------------------------------------------

// A password file that others may read gives the password away; the file is
// still used, with a warning.
void WarnIfReadableByOthers(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return;
  if ((info.st_mode & (S_IRGRP | S_IROTH)) != 0) {
    std::cerr << "kestrovactl: warning: password file \"" << path << "\" is readable by group or others; chmod 600 it"
              << std::endl;
  }
}

std::string ReadPasswordFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    throw UsageError("cannot read password file \"" + path + "\": " + SystemErrorText(errno));
  }
  WarnIfReadableByOthers(path);
  std::string text(kMaxPasswordFileBytes, '\0');
  file.read(&text[0], static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(file.gcount()));
  text = text.substr(0, text.find('\n'));
  if (!text.empty() && text.back() == '\r') {
    text.pop_back();
  }
  return text;
}

// The terminal as it was before the prompt and as the prompt keeps it, for
// the signal handler below; set only while an EchoOff lives.
termios promptSaved{};
termios promptQuiet{};
volatile sig_atomic_t promptActive = 0;

constexpr int kPromptSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU};
constexpr std::size_t kPromptSignalCount = sizeof kPromptSignals / sizeof kPromptSignals[0];

// Ctrl-C, Ctrl-Z and the like at the prompt: the terminal gets its echo back
// before the signal takes its usual course. A stop returns here once the
// process is continued, and the prompt goes on without echo.
void RestoreTerminalAndResend(int signal) {
  const int savedErrno = errno;
  if (promptActive != 0) ::tcsetattr(STDIN_FILENO, TCSANOW, &promptSaved);
  struct sigaction usual {};
  usual.sa_handler = SIG_DFL;
  sigemptyset(&usual.sa_mask);
  struct sigaction ours {};
  ::sigaction(signal, &usual, &ours);
  sigset_t just;
  sigemptyset(&just);
  sigaddset(&just, signal);
  // kestrovactl runs on one thread.
  ::sigprocmask(SIG_UNBLOCK, &just, nullptr);  // NOLINT(concurrency-mt-unsafe)
  ::raise(signal);
  ::sigaction(signal, &ours, nullptr);
  if (promptActive != 0) ::tcsetattr(STDIN_FILENO, TCSANOW, &promptQuiet);
  errno = savedErrno;
}

// Turns the terminal's echo off for as long as it lives, and puts it back
// also when a signal ends or stops the program meanwhile.
class EchoOff {
 public:
  EchoOff() : active_(::tcgetattr(STDIN_FILENO, &promptSaved) == 0) {
    if (!active_) return;
    promptQuiet = promptSaved;
    promptQuiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
    struct sigaction handler {};
    handler.sa_handler = RestoreTerminalAndResend;
    handler.sa_flags = SA_RESTART;
    sigemptyset(&handler.sa_mask);
    for (std::size_t i = 0; i < kPromptSignalCount; ++i) ::sigaction(kPromptSignals[i], &handler, &previous_[i]);
    promptActive = 1;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &promptQuiet);
  }
  ~EchoOff() {
    if (!active_) return;
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &promptSaved);
    promptActive = 0;
    for (std::size_t i = 0; i < kPromptSignalCount; ++i) ::sigaction(kPromptSignals[i], &previous_[i], nullptr);
  }
  EchoOff(const EchoOff&) = delete;
  EchoOff& operator=(const EchoOff&) = delete;

 private:
  bool active_;
  struct sigaction previous_[kPromptSignalCount] {};
};

// The echo goes off before the prompt shows, so that nothing typed after it
// can appear.
std::string PromptPassword() {
  std::string password;
  {
    EchoOff quiet;
    std::cerr << "Password: " << std::flush;
    std::getline(std::cin, password);
  }
  std::cerr << std::endl;
  return password;
}

std::string ObtainPassword(const Options& options) {
  if (!options.passwordFile.empty()) {
    return ReadPasswordFile(options.passwordFile);
  }
  // kestrovactl runs on one thread; nothing changes the environment.
  if (const char* fromEnvironment = std::getenv("KESTROVA_PASSWORD")) {  // NOLINT(concurrency-mt-unsafe)
    return fromEnvironment;
  }
  if (::isatty(STDIN_FILENO) == 1) {
    return PromptPassword();
  }
  throw UsageError("no password: give --password-file FILE or set KESTROVA_PASSWORD");
}

}  // namespace kestrova::ctl
