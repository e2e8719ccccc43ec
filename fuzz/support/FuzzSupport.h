// FuzzSupport: the fuzz targets' part of the support library: exact-size
// copies of an input, quieting the console output of the code under test,
// and the check that ends a run with a report when an invariant breaks. The
// descriptor owner and the complete write are the shared ones (Descriptor.h).
//
// Everything here is meant for the single thread on which libFuzzer runs its
// inputs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "Descriptor.h"

namespace testsupport {

// A heap copy of exactly size bytes, so that a read past its end is caught.
std::unique_ptr<unsigned char[]> ExactCopy(const std::uint8_t* data, std::size_t size);

// Standard output goes to /dev/null from now on (the code under test prints
// replies there); libFuzzer and the sanitizers report on standard error.
void SilenceStdout();
// std::cerr swallows everything written to it; the formatting still runs.
// Reports of libFuzzer and the sanitizers do not use it.
void SilenceCerr();

// Ends the run with a report naming the broken invariant; libFuzzer keeps the
// input as a crash artifact.
[[noreturn]] void Fail(const char* what, const std::string& detail = std::string());

inline void Require(bool condition, const char* what, const std::string& detail = std::string()) {
  if (!condition) Fail(what, detail);
}

// A plain reading of an argument text into a number list (element 0 the
// count): numbers separated by blanks, tabs, carriage returns, vertical tabs
// and form feeds, up to the first line feed or size bytes; each read with
// strtol; a token that is no number, a value outside 32 bits or of 256 and up
// empties the list; at most 255 numbers are read. list holds 256 bytes.
void ReferenceNumbers(const std::uint8_t* text, std::size_t size, unsigned char* list);

// Printable form of bytes for reports: printable ASCII as is, others as \xNN.
std::string Escape(const void* data, std::size_t size);

}  // namespace testsupport
