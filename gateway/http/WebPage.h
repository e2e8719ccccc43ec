// WebPage: the gateway's one web page (HTML, style sheet, script) and the
// OpenAPI description of its HTTP API, all compiled into the program, so the
// gateway serves them with no file, build tool or outside site.
//
// Constant texts built on first use; safe from any thread.
#pragma once

#include <string>

namespace kestrova::gateway {

const std::string& PageHtml();
const std::string& PageCss();
const std::string& PageScript();
const std::string& OpenApiJson();

}  // namespace kestrova::gateway
