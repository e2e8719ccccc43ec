// ChangeCause: why a relay changes, as the history of changes records it.
//
// A change of a board's known state is noticed by the board's state
// observer, on the thread that made the change and under the board's lock;
// that thread names the cause of the work it is doing for the length of a
// scope (CauseScope), and the observer reads the innermost one
// (CurrentCause). The causes are the client's command (its address, its
// command word and the actor the session named), the end of a pulse or a
// timer, an auto-off, an interlock, a change seen at the board, a board that
// came back, and the start of the server. A change no scope names is the
// server's own ("server").
//
// Ownership: a CauseScope refers to the texts it is given (the session's
// origin and actor), which must outlive it. Thread rules: the scopes of a
// thread are that thread's alone (thread-local), nested in the order they
// are made; a scope ends with the block that made it.
#pragma once

#include <string>

namespace cause {

constexpr char kPulseEnd[] = "pulse-end";
constexpr char kTimerEnd[] = "timer-end";
constexpr char kAutoOff[] = "auto-off";
constexpr char kInterlock[] = "interlock";
constexpr char kBoard[] = "board";
constexpr char kStart[] = "start";
constexpr char kReconnect[] = "reconnect";
constexpr char kServer[] = "server";

}  // namespace cause

// Who sent a session's commands: its peer's address and port, and the actor
// it named last (empty: none).
struct ClientOrigin {
  std::string peer;  // "192.0.2.7:40312"; empty when unknown
  std::string actor;
};

class CauseScope {
 public:
  // A fixed cause, one of the texts in namespace cause.
  explicit CauseScope(const char* fixed);
  // A client's command: "tcp <peer> <word>", then " <actor>" when named.
  // word: the command's eight bytes (not NUL-terminated).
  CauseScope(const ClientOrigin& origin, const char* word);
  ~CauseScope();
  CauseScope(const CauseScope&) = delete;
  CauseScope& operator=(const CauseScope&) = delete;

  // The text of this scope's cause, built when asked, since most commands
  // change nothing.
  std::string Text() const;
  bool IsClient() const { return origin_ != nullptr; }

 private:
  const CauseScope* outer_;
  const char* fixed_ = nullptr;
  const ClientOrigin* origin_ = nullptr;
  const char* word_ = nullptr;
};

// The innermost cause the calling thread named; cause::kServer when none.
std::string CurrentCause();
// Whether the innermost cause is a client's command.
bool CurrentCauseIsClient();
