// ChangeCause: see ChangeCause.h.
#include "ChangeCause.h"

namespace {

// Keeps a stack of causes for each thread, linked through outer_ with innermost at its top:
// constructors push, the destructor pops, and the free functions read the top.
constexpr std::size_t kWordLength = 8;

thread_local const CauseScope* innermost = nullptr;

}  // namespace

CauseScope::CauseScope(const char* fixed) : outer_(innermost), fixed_(fixed) { innermost = this; }

CauseScope::CauseScope(const ClientOrigin& origin, const char* word)
    : outer_(innermost), origin_(&origin), word_(word) {
  innermost = this;
}

// Scopes must end in reverse order of their making, or innermost would be left pointing at a
// destroyed one.
CauseScope::~CauseScope() { innermost = outer_; }

std::string CauseScope::Text() const {
  if (origin_ == nullptr) return fixed_;
  std::string text = "tcp ";
  text += origin_->peer.empty() ? std::string("unknown") : origin_->peer;
  text += ' ';
  text.append(word_, kWordLength);
  if (!origin_->actor.empty()) {
    text += ' ';
    text += origin_->actor;
  }
  return text;
}

std::string CurrentCause() { return innermost != nullptr ? innermost->Text() : std::string(cause::kServer); }

bool CurrentCauseIsClient() { return innermost != nullptr && innermost->IsClient(); }
