/*
 * Polls against a steady-clock deadline; SteadyValue runs on the same loop.
 */
#include "Eventually.h"

#include <optional>
#include <thread>

namespace testsupport {

bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds every) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!condition()) {
    // Asked once more, so that a condition met since the last poll still counts.
    if (std::chrono::steady_clock::now() >= deadline) return condition();
    std::this_thread::sleep_for(every);
  }
  return true;
}

int SteadyValue(const std::function<int()>& value, std::chrono::milliseconds limit, std::chrono::milliseconds every,
                int samples) {
  std::optional<int> last;
  int same = 0;
  Eventually(
      [&] {
        const int now = value();
        // The first reading counts as 0, so samples = 10 needs 11 equal readings.
        same = last && now == *last ? same + 1 : 0;
        last = now;
        return same >= samples;
      },
      limit, every);
  return *last;
}

}  // namespace testsupport
