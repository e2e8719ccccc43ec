// Eventually: the one way the support code waits for something to happen.
//
// Polls condition every `every` (a few milliseconds unless a condition is
// costly to ask, such as a request to the server) until it holds or limit has
// passed, and returns its last value, so that a slow machine only makes a
// passing test slower. Keeps no state; condition runs on the calling thread.
#pragma once

#include <chrono>
#include <functional>

namespace testsupport {

bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds every = std::chrono::milliseconds(2));

}  // namespace testsupport
