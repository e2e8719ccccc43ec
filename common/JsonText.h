// JsonText: text as a JSON string literal, for every program that writes
// JSON (kestrovactl's --json output, the gateway's HTTP API and web page).
//
// Whatever the bytes, the literal is valid JSON that a strict reader takes:
// quotes, backslashes, control bytes and DEL are escaped; bytes that are not
// well-formed UTF-8 become U+FFFD, one for each broken sequence; and '<' is
// written as \u003c, so that the text may stand inside a page's script
// element. Names come from the servers' settings files, so none of this can
// be assumed of them.
//
// Plain functions without state; safe from any thread.
#pragma once

#include <string>

namespace kestrova {

// Appends text as a JSON string literal, quotes included.
void AppendJsonString(std::string& out, const std::string& text);
// The same as a new string.
std::string JsonString(const std::string& text);

}  // namespace kestrova
