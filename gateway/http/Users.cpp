/*
 * Keeps the HTTP users: reads and writes the users file, checks passwords against
 * PBKDF2-HMAC-SHA512 hashes, and carries out the command that adds or replaces a user. Load feeds
 * lines through ParseLine into Put; Check looks up the name, tries the cache of verified
 * credentials and otherwise derives the hash again. AddUserCommand prepares the record first, then
 * reloads, changes and replaces the file under one lock. cacheMutex_ guards verified_ but not
 * users_, so Load and Put must not run alongside Check.
 */
#include "Users.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "Auth.h"
#include "Descriptor.h"
#include "Hex.h"
#include "sha2.h"
#include "SystemError.h"

namespace kestrova::gateway {

static_assert(kHashBytes == SHA512_DIGEST_LENGTH, "one PBKDF2 block is one SHA-512 digest");

namespace {

constexpr std::size_t kMaxLine = 512;
constexpr unsigned kMinIterations = 1000;
constexpr unsigned kMaxIterations = 10000000;

// HMAC with the key already absorbed. PBKDF2 calls Mac once per iteration with the same key, so
// hashing the two key pads just once saves two of the four block computations each short message
// would need.
class HmacSha512 {
 public:
  HmacSha512(const std::uint8_t* key, std::size_t keyLength) {
    // The zero fill matters: HMAC pads a short key with zeros to a whole block, and a long key's
    // digest fills only the first part of it.
    std::array<std::uint8_t, SHA512_BLOCK_LENGTH> block{};
    if (keyLength > SHA512_BLOCK_LENGTH) {
      SHA512_CTX context;
      SHA512_Init(&context);
      SHA512_Update(&context, key, keyLength);
      SHA512_Final(block.data(), &context);
    } else {
      std::memcpy(block.data(), key, keyLength);
    }
    std::array<std::uint8_t, SHA512_BLOCK_LENGTH> pad;
    for (std::size_t i = 0; i < pad.size(); ++i) pad[i] = block[i] ^ 0x36;
    SHA512_Init(&inner_);
    SHA512_Update(&inner_, pad.data(), pad.size());
    for (std::size_t i = 0; i < pad.size(); ++i) pad[i] = block[i] ^ 0x5c;
    SHA512_Init(&outer_);
    SHA512_Update(&outer_, pad.data(), pad.size());
  }

  // HMAC of data; the keyed starting contexts are copied, not redone.
  void Mac(const std::uint8_t* data, std::size_t length, std::uint8_t out[SHA512_DIGEST_LENGTH]) const {
    SHA512_CTX context = inner_;
    SHA512_Update(&context, data, length);
    std::uint8_t innerDigest[SHA512_DIGEST_LENGTH];
    SHA512_Final(innerDigest, &context);
    // The inner digest is complete before out is written, so data and out may be the same buffer,
    // as Pbkdf2Sha512 has them.
    context = outer_;
    SHA512_Update(&context, innerDigest, sizeof innerDigest);
    SHA512_Final(out, &context);
  }

 private:
  SHA512_CTX inner_;
  SHA512_CTX outer_;
};

// A per-process key for the cache of verified credentials.
const std::array<std::uint8_t, 32>& CacheKey() {
  // A static local is initialised once even when several threads arrive together, so all cache
  // entries of a process use the same key.
  static const std::array<std::uint8_t, 32> key = [] {
    std::array<std::uint8_t, 32> bytes;
    Auth_RandomBytes(bytes.data(), bytes.size());
    return bytes;
  }();
  return key;
}

std::string CacheEntry(const std::string& name, const std::string& password) {
  const auto& key = CacheKey();
  HmacSha512 mac(key.data(), key.size());
  // The zero byte keeps the pairs ab + c and a + bc apart; a valid user name cannot contain it.
  std::string text = name + '\0' + password;
  std::uint8_t digest[SHA512_DIGEST_LENGTH];
  mac.Mac(reinterpret_cast<const std::uint8_t*>(text.data()), text.size(), digest);
  return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

constexpr std::size_t kMaxCached = 64;

// Accepts one name:role:iterations:salt:hash line and sets user only when all five fields pass.
bool ParseLine(const std::string& line, UserRecord& user) {
  std::vector<std::string> fields;
  std::stringstream stream(line);
  std::string field;
  while (std::getline(stream, field, ':')) fields.push_back(field);
  // getline yields no field after a final colon, so a line with an empty hash has four fields and
  // fails here.
  if (fields.size() != 5) return false;
  auto role = ParseRole(fields[1]);
  if (!IsValidUserName(fields[0]) || !role) return false;
  // Digits only and at most eight of them, so stoul below can neither throw nor overflow; the
  // largest value it can see is 99999999, which the range check then refuses.
  if (fields[2].empty() || fields[2].size() > 8 || fields[2].find_first_not_of("0123456789") != std::string::npos) {
    return false;
  }
  unsigned long iterations = std::stoul(fields[2]);
  if (iterations < kMinIterations || iterations > kMaxIterations) return false;
  std::vector<std::uint8_t> bytes;
  // Decoding serves as a check of alphabet and length; the record keeps the hex text itself.
  if (!FromHex(fields[3], bytes) || bytes.size() != kSaltBytes) return false;
  if (!FromHex(fields[4], bytes) || bytes.size() != kHashBytes) return false;
  user = UserRecord{fields[0], *role, static_cast<unsigned>(iterations), fields[3], fields[4]};
  return true;
}

}  // namespace

// These words are stored in the users file and must stay the ones ParseRole accepts, or written
// lines could not be read back.
const char* RoleName(Role role) { return role == Role::Operate ? "operate" : "read-only"; }

std::optional<Role> ParseRole(const std::string& text) {
  if (text == "read-only") return Role::ReadOnly;
  if (text == "operate") return Role::Operate;
  return std::nullopt;
}

void Pbkdf2Sha512(const std::string& password, const std::uint8_t* salt, std::size_t saltLength, unsigned iterations,
                  std::uint8_t out[kHashBytes]) {
  HmacSha512 mac(reinterpret_cast<const std::uint8_t*>(password.data()), password.size());
  std::vector<std::uint8_t> first(salt, salt + saltLength);
  // PBKDF2 appends a big-endian block number to the salt. The output is exactly one digest long,
  // so block 1 is the only one needed.
  const std::uint8_t blockIndex[4] = {0, 0, 0, 1};
  first.insert(first.end(), blockIndex, blockIndex + 4);
  std::uint8_t u[kHashBytes];
  mac.Mac(first.data(), first.size(), u);
  std::memcpy(out, u, kHashBytes);
  // The first round is done above, hence the start at 1. Each round hashes the previous result and
  // is XORed into out, so the rounds cannot be skipped or run in parallel.
  for (unsigned i = 1; i < iterations; ++i) {
    mac.Mac(u, kHashBytes, u);
    for (std::size_t j = 0; j < kHashBytes; ++j) out[j] ^= u[j];
  }
}

// The allowed characters leave out the colon, line breaks and #, so a name can neither split a
// line of the users file nor turn it into a comment.
bool IsValidUserName(const std::string& name) {
  if (name.empty() || name.size() > kMaxUserName) return false;
  for (char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The salt is fresh on each call, so the same password gives different hashes for two users. The
// iteration count is stored with the record, which lets Check verify records made with different
// counts.
UserRecord MakeUser(const std::string& name, Role role, const std::string& password, unsigned iterations) {
  std::uint8_t salt[kSaltBytes];
  Auth_RandomBytes(salt, sizeof salt);
  std::uint8_t hash[kHashBytes];
  Pbkdf2Sha512(password, salt, sizeof salt, iterations, hash);
  return UserRecord{name, role, iterations, ToHex(salt, sizeof salt), ToHex(hash, sizeof hash)};
}

std::string FormatUser(const UserRecord& user) {
  return user.name + ":" + RoleName(user.role) + ":" + std::to_string(user.iterations) + ":" + user.saltHex + ":" +
         user.hashHex;
}

bool UserStore::Load(const std::string& path, std::string* error) {
  std::ifstream file(path);
  if (!file) {
    *error = "cannot read the users file " + path;
    return false;
  }
  // The old records go only once the file is open. A bad line later on leaves the records read
  // before it, so a false return does not mean an unchanged store.
  users_.clear();
  std::string line;
  int number = 0;
  while (std::getline(file, line)) {
    ++number;
    if (line.size() > kMaxLine) {
      *error = "users file " + path + " line " + std::to_string(number) + ": too long";
      return false;
    }
    if (line.empty() || line[0] == '#') continue;
    UserRecord user;
    if (!ParseLine(line, user)) {
      *error = "users file " + path + " line " + std::to_string(number) + ": not name:role:iterations:salt:hash";
      return false;
    }
    if (users_.size() >= kMaxUsers) {
      *error = "users file " + path + ": more than " + std::to_string(kMaxUsers) + " users";
      return false;
    }
    Put(user);
  }
  return true;
}

// Keeps names unique: a known name is overwritten in its place, so in a file with a repeated name
// the last line counts, and the order of the others stays.
void UserStore::Put(const UserRecord& user) {
  for (auto& existing : users_) {
    if (existing.name == user.name) {
      existing = user;
      return;
    }
  }
  users_.push_back(user);
}

std::optional<Role> UserStore::Check(const std::string& name, const std::string& password) const {
  const UserRecord* user = nullptr;
  for (const auto& candidate : users_) {
    if (candidate.name == name) user = &candidate;
  }
  if (user == nullptr || password.size() > kMaxPassword) {
    // As long as a real check, so that timing does not tell which names exist.
    static const std::uint8_t dummySalt[kSaltBytes] = {};
    std::uint8_t ignored[kHashBytes];
    Pbkdf2Sha512(password.substr(0, kMaxPassword), dummySalt, sizeof dummySalt, kDefaultIterations, ignored);
    return std::nullopt;
  }
  // The cache holds keyed digests of name and password, never the password itself. A hit saves the
  // whole key derivation, which a client that sends its password with each request would otherwise
  // cost every time.
  const std::string entry = CacheEntry(name, password);
  {
    // The lock is released before the derivation, so slow checks run side by side. Two threads may
    // verify the same password at once; the second insert then adds nothing new.
    MutexLock lock(cacheMutex_);
    if (verified_.count(entry) != 0) return user->role;
  }
  std::vector<std::uint8_t> salt;
  if (!FromHex(user->saltHex, salt)) return std::nullopt;
  std::uint8_t hash[kHashBytes];
  Pbkdf2Sha512(password, salt.data(), salt.size(), user->iterations, hash);
  if (!Auth_EqualConstantTime(ToHex(hash, sizeof hash), user->hashHex)) return std::nullopt;
  MutexLock lock(cacheMutex_);
  // Emptying the whole cache bounds it without tracking age; the price is one full derivation for
  // each credential when it is next used. Only verified passwords get in, so failed guesses cannot
  // push entries out.
  if (verified_.size() >= kMaxCached) verified_.clear();
  verified_.insert(entry);
  return user->role;
}

namespace {

// One line from in; echo is off while a terminal is read.
bool ReadPassword(std::FILE* in, std::FILE* err, std::string& password) {
  const int fd = fileno(in);
  // Input from a pipe or file gets no prompt, and its terminal settings are left alone.
  const bool terminal = isatty(fd) != 0;
  termios saved{};
  if (terminal) {
    std::fputs("Password: ", err);
    std::fflush(err);
    tcgetattr(fd, &saved);
    termios quiet = saved;
    quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    // TCSAFLUSH also discards input typed but not yet read, so keys pressed before echo went off
    // do not end up in the password.
    tcsetattr(fd, TCSAFLUSH, &quiet);
  }
  // Room for the longest password, its newline and the closing zero. A longer line leaves
  // kMaxPassword + 1 characters without a newline and is refused by the length test at the end.
  char buffer[kMaxPassword + 2];
  const bool got = std::fgets(buffer, sizeof buffer, in) != nullptr;
  if (terminal) {
    // Restored before the result is looked at, so that the terminal gets its echo back after a
    // failed read too.
    tcsetattr(fd, TCSAFLUSH, &saved);
    std::fputs("\n", err);
  }
  if (!got) return false;
  password.assign(buffer);
  std::memset(buffer, 0, sizeof buffer);
  if (!password.empty() && password.back() == '\n') password.pop_back();
  // Lines ending in CR LF lose both characters; the newline has to go first to bring the carriage
  // return to the end.
  if (!password.empty() && password.back() == '\r') password.pop_back();
  return !password.empty() && password.size() <= kMaxPassword;
}

}  // namespace

namespace {

constexpr auto kLockWait = std::chrono::seconds(30);
constexpr auto kLockRetry = std::chrono::milliseconds(20);

// Holds an exclusive lock on the lock file beside the users file, so that
// commands run at once write one after the other; released with the object.
class UsersFileLock {
 public:
  UsersFileLock() = default;
  UsersFileLock(const UsersFileLock&) = delete;
  UsersFileLock& operator=(const UsersFileLock&) = delete;
  ~UsersFileLock() {
    if (fd_ >= 0) ::close(fd_);  // ends the lock
  }

  // Waits at most kLockWait for another command to finish.
  bool Take(const std::string& path, std::string* error) {
    // The lock lives on a file of its own because ReplaceFile renames a new file over the users
    // file: a lock on that one would stay with the replaced file. The lock file is left in place
    // after use.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
      *error = "cannot open the lock file " + path + ": " + SystemErrorText(errno);
      return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + kLockWait;
    // A blocking flock could wait without end, so the lock is tried every kLockRetry until the
    // deadline. EWOULDBLOCK means another holder and EINTR a signal; other errors will not pass by
    // waiting.
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      if (errno != EWOULDBLOCK && errno != EINTR) {
        *error = "cannot lock " + path + ": " + SystemErrorText(errno);
        return false;
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        *error = "another --add-user still holds " + path + "; try again";
        return false;
      }
      std::this_thread::sleep_for(kLockRetry);
    }
    return true;
  }

 private:
  int fd_ = -1;
};

// Replaces the file at path with text through a new file beside it, which
// takes over the old file's owner, group and mode (0600 for a first file),
// so that the service that reads it still may. Called under the lock.
bool ReplaceFile(const std::string& path, const std::string& text, std::string* error) {
  struct stat old {};
  const bool existed = ::stat(path.c_str(), &old) == 0;
  const std::string temporary = path + ".new";
  // A leftover of a command that was interrupted; no other one runs now.
  ::unlink(temporary.c_str());
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    *error = "cannot create " + temporary + ": " + SystemErrorText(errno);
    return false;
  }
  bool ok = true;
  struct stat made {};
  // Ownership is changed only where it differs, so a caller who already owns the file with the
  // same group needs no special rights. It comes before the mode because a change of owner can
  // clear the set-user-ID and set-group-ID bits.
  if (existed && ::fstat(fd, &made) == 0 && (made.st_uid != old.st_uid || made.st_gid != old.st_gid) &&
      ::fchown(fd, old.st_uid, old.st_gid) != 0) {
    *error = "cannot give " + temporary + " the owner and group of " + path + ": " + SystemErrorText(errno);
    ok = false;
  }
  if (ok && existed && ::fchmod(fd, old.st_mode & 07777) != 0) {
    *error = "cannot give " + temporary + " the mode of " + path + ": " + SystemErrorText(errno);
    ok = false;
  }
  // The data must be on disk before the rename, or a crash could leave the final name pointing at
  // an incomplete file.
  if (ok && (!WriteAll(fd, text.data(), text.size()) || ::fsync(fd) != 0)) {
    *error = "cannot write " + temporary + ": " + SystemErrorText(errno);
    ok = false;
  }
  ::close(fd);
  // Within one folder rename swaps the name in one step, so a reader opens either the old file or
  // the new one, never a half-written mix.
  if (ok && std::rename(temporary.c_str(), path.c_str()) != 0) {
    *error = "cannot replace " + path + ": " + SystemErrorText(errno);
    ok = false;
  }
  if (!ok) {
    ::unlink(temporary.c_str());
    return false;
  }
  // The rename itself reaches the disk with its folder.
  const std::size_t slash = path.rfind('/');
  // /etc/kestrova/users gives /etc/kestrova, /users gives / and a bare users gives the current
  // folder.
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const int folderFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // By now the new file is in place, so failing to sync its folder is not reported as an error.
  if (folderFd >= 0) {
    ::fsync(folderFd);
    ::close(folderFd);
  }
  return true;
}

}  // namespace

// Returns 0 when the user was written and 1 otherwise, with the reason on err.
int AddUserCommand(const std::string& path, const std::string& name, const std::string& roleText, std::FILE* in,
                   std::FILE* err) {
  if (!IsValidUserName(name)) {
    std::fprintf(err, "Error: user name must be 1 to %zu letters, digits, '.', '_' or '-'\n", kMaxUserName);
    return 1;
  }
  auto role = ParseRole(roleText);
  if (!role) {
    std::fputs("Error: role must be read-only or operate\n", err);
    return 1;
  }
  std::string error;
  {
    // A broken file is reported before anyone types a password for it.
    UserStore early;
    if (access(path.c_str(), F_OK) == 0 && !early.Load(path, &error)) {
      std::fprintf(err, "Error: %s\n", error.c_str());
      return 1;
    }
  }
  // The password and its key stretching come before the lock, which a
  // person typing slowly would otherwise hold.
  std::string password;
  if (!ReadPassword(in, err, password)) {
    std::fprintf(err, "Error: no password given (one line of 1 to %zu bytes on standard input)\n", kMaxPassword);
    return 1;
  }
  const UserRecord record = MakeUser(name, *role, password);
  std::fill(password.begin(), password.end(), '\0');

  UsersFileLock lock;
  if (!lock.Take(path + ".lock", &error)) {
    std::fprintf(err, "Error: %s\n", error.c_str());
    return 1;
  }
  UserStore store;
  // Loaded a second time, since another command may have changed the file while the password was
  // typed; writing back the early copy would lose that user. A file that does not exist yet starts
  // an empty store.
  if (access(path.c_str(), F_OK) == 0 && !store.Load(path, &error)) {
    std::fprintf(err, "Error: %s\n", error.c_str());
    return 1;
  }
  store.Put(record);
  std::string text;
  // The text is rebuilt from the records alone, so comments and blank lines that Load skipped are
  // not carried over.
  for (const auto& user : store.Users()) text += FormatUser(user) + "\n";
  if (!ReplaceFile(path, text, &error)) {
    std::fprintf(err, "Error: %s\n", error.c_str());
    return 1;
  }
  std::fprintf(err, "User %s (%s) written to %s\n", name.c_str(), RoleName(*role), path.c_str());
  return 0;
}

}  // namespace kestrova::gateway
