#include "SystemError.h"

#include <cstring>

namespace {

// strerror_r comes in two forms: the GNU one returns the text, the XSI one an
// error code and fills the buffer. Overloads pick whichever the C library
// declares.
[[maybe_unused]] const char* errorTextFrom(const char* gnuResult, const char* /*buffer*/) { return gnuResult; }

[[maybe_unused]] const char* errorTextFrom(int xsiResult, const char* buffer) {
  return xsiResult == 0 ? buffer : nullptr;
}

}  // namespace

std::string SystemErrorText(int error) {
  char buffer[256] = {};
  const char* text = errorTextFrom(strerror_r(error, buffer, sizeof buffer), buffer);
  if (text == nullptr || text[0] == '\0') {
    return "Unknown error " + std::to_string(error);
  }
  return text;
}
