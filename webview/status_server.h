#pragma once

// StatusServer: the bridge's status page (--status). On a loopback address only:
//   /             the page (status.html): links, values with their ages, rates, stream
//                 figures, calibration, and the traces of the waves the bridge sent
//   /status.json  the text the statusJson callback returns, for scripts and the page
//   /live         a WebSocket; every kPushPeriod {"title":...,"waves":{...}} with the
//                 samples handed to waveSamples() since the last push (wave_feed.h)
//
// Threads:
//   owner        start(), stop(), the destructor.
//   server       its own thread (web_server.h): HTTP, WebSocket, pushes; statusJson is
//                called here, once per request of /status.json.
//   any thread   waveSamples(): the samples are queued under the feed's lock, nothing
//                else; at most kMaxQueuedSamples per wave wait, older ones are dropped.
// The limits of web_server.h apply (clients, queued updates, request size and time).

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "webview/wave_feed.h"
#include "webview/web_server.h"

namespace halvex::webview {

constexpr std::chrono::milliseconds kStatusPushPeriod{100};

// The waves the page draws, in display order (the names the bridge hands over).
const std::vector<std::string>& statusWaves();  // abp pap cvp pleth co2

class StatusServer {
public:
    // statusJson: returns the /status.json text; called on the server's own thread.
    // title heads the page ("halvex-relay-json"). Loopback addresses only
    // (std::invalid_argument otherwise).
    StatusServer(std::string address, unsigned short port, std::function<std::string()> statusJson, std::string title);
    ~StatusServer();  // stops
    StatusServer(const StatusServer&) = delete;
    StatusServer& operator=(const StatusServer&) = delete;

    void start();  // binds, starts its thread; boost::system::system_error if it cannot bind
    void stop();   // idempotent, joins
    unsigned short port() const;
    std::string url() const;  // "http://127.0.0.1:PORT/"
    // The samples of one wave as the bridge handed them to the unit; any thread, quick
    // (queued under the feed's lock, bounded, oldest dropped), never blocks the caller.
    void waveSamples(const std::string& wave, const std::vector<double>& samples);
    // WebSocket clients at /live now.
    std::size_t liveClients() const;

private:
    std::string takeUpdate();

    const std::function<std::string()> statusJson_;
    const std::string title_;
    WaveFeed waves_;
    WebServer server_;  // last: stopped before the feed and callbacks it uses go
};

}  // namespace halvex::webview
