/*
 * Keeps login sessions in a map keyed by the hash of their token. Open hands out the token once
 * and stores only its hash; Find and Close hash the token they are given to reach the same entry.
 * Hashing is done before the lock is taken, so the lock covers map work alone.
 */
#include "PageSessions.h"

#include <iterator>

#include "Auth.h"
#include "Hex.h"
#include "sha2.h"

namespace kestrova::gateway {

namespace {

constexpr std::size_t kTokenBytes = 32;

std::string TokenKey(const std::string& token) {
  char hex[SHA512_DIGEST_STRING_LENGTH];
  SHA512_Data(reinterpret_cast<const sha2_byte*>(token.data()), token.size(), hex);
  return hex;
}

}  // namespace

// Both limits are exclusive: with the default 12 hours idle, a session last used exactly 12 hours
// ago has ended.
bool PageSessions::Live(const Session& session, Clock::time_point now) const {
  return now - session.lastUse < limits_.idle && now - session.opened < limits_.lifetime;
}

void PageSessions::DropEnded(Clock::time_point now) {
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    it = Live(it->second, now) ? std::next(it) : sessions_.erase(it);
  }
}

std::string PageSessions::Open(const std::string& user, Role role, Clock::time_point now) {
  unsigned char bytes[kTokenBytes];
  Auth_RandomBytes(bytes, sizeof bytes);
  std::string token = ToHex(bytes, sizeof bytes);
  const std::string key = TokenKey(token);

  const MutexLock lock(mutex_);
  DropEnded(now);
  std::size_t own = 0;
  auto leastUsed = sessions_.end();
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if (it->second.holder.user != user) continue;
    ++own;
    if (leastUsed == sessions_.end() || it->second.lastUse < leastUsed->second.lastUse) leastUsed = it;
  }
  // The user's own least recently used session makes way, also when the whole store is full. A
  // user with no session to give up gets the empty token below.
  if (own >= limits_.perUser || (sessions_.size() >= limits_.maxTotal && own > 0)) {
    sessions_.erase(leastUsed);
  } else if (sessions_.size() >= limits_.maxTotal) {
    return {};
  }
  sessions_[key] = Session{Holder{user, role}, now, now};
  return token;
}

std::optional<PageSessions::Holder> PageSessions::Find(const std::string& token, Clock::time_point now) {
  const std::string key = TokenKey(token);
  const MutexLock lock(mutex_);
  const auto found = sessions_.find(key);
  if (found == sessions_.end()) return std::nullopt;
  if (!Live(found->second, now)) {
    sessions_.erase(found);
    return std::nullopt;
  }
  // Use renews the idle limit but leaves opened alone, so the lifetime still runs out.
  found->second.lastUse = now;
  return found->second.holder;
}

void PageSessions::Close(const std::string& token) {
  const std::string key = TokenKey(token);
  const MutexLock lock(mutex_);
  sessions_.erase(key);
}

std::size_t PageSessions::Count() const {
  const MutexLock lock(mutex_);
  return sessions_.size();
}

}  // namespace kestrova::gateway
