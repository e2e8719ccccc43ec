// Users: the HTTP front end's users file, password hashing and checking.
//
// The file holds one user per line, "name:role:iterations:salt:hash", where
// role is "read-only" or "operate" and hash is PBKDF2-HMAC-SHA512 of the
// password with the salt (both lower-case hex). No password is stored or kept
// in the clear. A UserStore is loaded once and then only read, except for its
// small cache of recently verified credentials (keyed by a keyed digest, so
// not by the password either), which spares a repeated HTTP Basic request the
// whole key stretching.
//
// Thread-safety: Load/Put before sharing; Check from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Mutex.h"

namespace kestrova::gateway {

enum class Role { ReadOnly, Operate };

const char* RoleName(Role role);
std::optional<Role> ParseRole(const std::string& text);

constexpr std::size_t kSaltBytes = 16;
constexpr std::size_t kHashBytes = 64;
constexpr unsigned kDefaultIterations = 20000;
constexpr std::size_t kMaxUserName = 32;
constexpr std::size_t kMaxPassword = 256;
constexpr std::size_t kMaxUsers = 256;

// PBKDF2 with HMAC-SHA512, one 64-byte block.
void Pbkdf2Sha512(const std::string& password, const std::uint8_t* salt, std::size_t saltLength, unsigned iterations,
                  std::uint8_t out[kHashBytes]);

// A name of 1..32 letters, digits, '.', '_' or '-'.
bool IsValidUserName(const std::string& name);

struct UserRecord {
  std::string name;
  Role role = Role::ReadOnly;
  unsigned iterations = kDefaultIterations;
  std::string saltHex;
  std::string hashHex;
};

// A record for name with a fresh random salt.
UserRecord MakeUser(const std::string& name, Role role, const std::string& password,
                    unsigned iterations = kDefaultIterations);
std::string FormatUser(const UserRecord& user);

class UserStore {
 public:
  // Reads path; false with a message in *error when it cannot be read or a
  // line is malformed.
  bool Load(const std::string& path, std::string* error);
  // Adds (or replaces) user in memory.
  void Put(const UserRecord& user);
  const std::vector<UserRecord>& Users() const { return users_; }

  // The user's role when name and password match, else nullopt.
  std::optional<Role> Check(const std::string& name, const std::string& password) const EXCLUDES(cacheMutex_);

 private:
  std::vector<UserRecord> users_;
  mutable Mutex cacheMutex_;
  mutable std::set<std::string> verified_ GUARDED_BY(cacheMutex_);  // keyed digests of good credentials
};

// Adds or replaces a user in the file at path, reading the password from
// in: one line. Commands run at once take turns on a lock file beside it
// (path + ".lock"); the file is replaced through a new file beside it that
// keeps the old one's owner, group and mode (a first file gets 0600).
// Returns the exit status; messages go to err.
int AddUserCommand(const std::string& path, const std::string& name, const std::string& role, std::FILE* in,
                   std::FILE* err);

}  // namespace kestrova::gateway
