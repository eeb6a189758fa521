#pragma once

// The pages' static files, compiled into the program (generated from webview/web by
// cmake/embed_assets.cmake): nothing is read from disk or fetched from elsewhere at
// run time. Each page has its own set; files both use (traces.js, monitor.css) are in
// both.

#include <string>
#include <vector>

namespace halvex::webview {

struct Asset {
    std::string path;         // "/monitor.js"
    std::string contentType;  // "text/javascript; charset=utf-8"
    std::string body;
};

// The virtual monitor of the unit stand-ins; its page is /monitor.html.
const std::vector<Asset>& monitorAssets();
// The bridge's status page; its page is /status.html.
const std::vector<Asset>& statusAssets();

}  // namespace halvex::webview
