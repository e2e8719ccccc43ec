/*
 * Gives each board link state its fixed text; any value but Answering and Silent reads "not-open".
 */
#include "Fleet.h"

namespace kestrova::gateway {

const char* LinkName(LinkState link) {
  switch (link) {
    case LinkState::Answering: return "answering";
    case LinkState::Silent: return "silent";
    case LinkState::Down: break;
  }
  return "not-open";
}

}  // namespace kestrova::gateway
