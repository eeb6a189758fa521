#pragma once

// The pieces of JSON text the web pages are built from; the writers escape what JSON
// requires, so any text or number can be handed to them.

#include <string>

namespace halvex::webview {

// A JSON string: quotes, backslashes and control characters escaped.
std::string jsonString(const std::string& text);

// A JSON number in at most 6 significant digits; JSON has no NaN or infinity, so
// those become null.
std::string jsonNumber(double value);

}  // namespace halvex::webview
