// PageSessions: the web page's logged-in sessions, found by the token in the
// page's cookie.
//
// Only a digest of each token is kept, so the store's memory does not hold a
// usable cookie. A session ends when it has been idle too long, when it has
// lived its whole lifetime however busy it was, at logout, or when its own
// user logs in once too often: each user holds at most perUser sessions and
// a new one replaces that user's least recently used, so no user's logins
// can end another user's session. Users come from the bounded users file,
// which bounds the whole store; maxTotal is a last guard on top.
//
// Owns its records. Every member may be called from any thread; the clock
// is passed in, so that tests need not wait for lifetimes.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>

#include "Mutex.h"
#include "Users.h"

namespace kestrova::gateway {

class PageSessions {
 public:
  using Clock = std::chrono::steady_clock;

  struct Limits {
    std::size_t perUser = 16;
    std::size_t maxTotal = kMaxUsers * 16;
    Clock::duration idle = std::chrono::hours(12);
    Clock::duration lifetime = std::chrono::hours(24 * 7);
  };

  struct Holder {
    std::string user;
    Role role = Role::ReadOnly;
  };

  PageSessions() : PageSessions(Limits{}) {}
  explicit PageSessions(Limits limits) : limits_(limits) {}
  PageSessions(const PageSessions&) = delete;
  PageSessions& operator=(const PageSessions&) = delete;

  // A new session for user at now; returns its token (hex), or an empty
  // string when the store is full of other users' live sessions.
  std::string Open(const std::string& user, Role role, Clock::time_point now) EXCLUDES(mutex_);
  // Who holds token at now; a live session counts as used at now.
  std::optional<Holder> Find(const std::string& token, Clock::time_point now) EXCLUDES(mutex_);
  // Ends token's session, if any.
  void Close(const std::string& token) EXCLUDES(mutex_);
  std::size_t Count() const EXCLUDES(mutex_);

 private:
  struct Session {
    Holder holder;
    Clock::time_point opened;
    Clock::time_point lastUse;
  };

  bool Live(const Session& session, Clock::time_point now) const;
  void DropEnded(Clock::time_point now) REQUIRES(mutex_);

  const Limits limits_;
  mutable Mutex mutex_;
  std::map<std::string, Session> sessions_ GUARDED_BY(mutex_);  // by the SHA-512 of the token
};

}  // namespace kestrova::gateway
