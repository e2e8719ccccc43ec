// Eventually: the one way the support code waits for something to happen.
//
// Eventually polls condition every `every` (a few milliseconds unless a
// condition is costly to ask, such as a request to the server) until it holds
// or limit has passed, and returns its last value, so that a slow machine only
// makes a passing test slower. SteadyValue waits, through Eventually, until a
// value has stopped changing. Neither keeps state; condition and value run on
// the calling thread.
#pragma once

#include <chrono>
#include <functional>

namespace testsupport {

bool Eventually(const std::function<bool()>& condition, std::chrono::milliseconds limit,
                std::chrono::milliseconds every = std::chrono::milliseconds(2));

// The value once it has read the same `samples` times in a row, `every`
// apart (a quarter of a second by default), or its last reading when limit
// has passed first.
int SteadyValue(const std::function<int()>& value, std::chrono::milliseconds limit = std::chrono::milliseconds(10000),
                std::chrono::milliseconds every = std::chrono::milliseconds(25), int samples = 10);

}  // namespace testsupport
