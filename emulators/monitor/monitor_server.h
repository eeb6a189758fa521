#pragma once

// The virtual monitor of a unit stand-in: the web server of webview/ (web_server.h) on
// a loopback address, serving the monitor page (webview/web/monitor.html) and, over a
// WebSocket at /live, what the unit has received: its numerics and the ABP, PAP, CVP,
// pleth and CO2 samples, at the rate they arrive, as a bedside monitor would show them.
//
// Threads:
//   unit I/O   calls received() for every frame or datagram: the values are mapped
//              to monitor channels and queued under the lock, nothing else.
//   monitor    the web server's thread (started by start(), joined by stop() and the
//              destructor): HTTP, WebSocket sessions and a timer that every
//              kPushPeriod sends one update to each session.
//
// A session that does not keep up (more than kMaxQueuedUpdates unsent) is closed; a
// request is read within kRequestTimeout or the connection is closed. Samples are
// queued between two pushes up to kMaxQueuedSamples per wave; older ones are dropped.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "emulators/monitor/received.h"
#include "webview/wave_feed.h"
#include "webview/web_server.h"

namespace halvex::emulators::monitor {

constexpr std::chrono::milliseconds kPushPeriod{100};
// The limits are the web server's and the wave feed's.
using webview::kMaxQueuedSamples;
using webview::kMaxQueuedUpdates;
using webview::kMaxRequestBytes;
using webview::kRateWindow;
using webview::kRequestTimeout;
using webview::kStoppedAfter;

// The monitor's channels, in display order.
const std::vector<std::string>& numericChannels();  // hr sbp dbp mbp spo2 rr etco2 t1 t2 ...
const std::vector<std::string>& waveChannels();     // abp pap cvp pleth co2

// The unit's names for the monitor's channels.
using ChannelMap = std::map<std::string, std::string>;  // unit name -> channel
const ChannelMap& jsonUnitChannels();                   // VitalsData and WaveformData keys
const ChannelMap& v22UnitChannels();                    // v2.2 command words

// "PORT" or "ADDRESS:PORT", loopback only (web_server.h).
using webview::parseHttpAddress;

class MonitorServer : public ReceivedSink {
public:
    // `unitName` heads the page ("JSON unit", "Halvex v2.2 unit"). Only loopback
    // addresses are accepted (std::invalid_argument).
    MonitorServer(std::string address, unsigned short port, ChannelMap channels, std::string unitName);
    ~MonitorServer() override;
    MonitorServer(const MonitorServer&) = delete;
    MonitorServer& operator=(const MonitorServer&) = delete;

    // Binds and starts the thread; boost::system::system_error when the address
    // cannot be bound. Port 0 picks a free port (see port()).
    void start();
    void stop();  // idempotent
    unsigned short port() const { return server_.port(); }
    std::string url() const { return server_.url(); }

    void received(const Received& values) override;

    // The text of the next update as sessions would get it, for tests; it takes the
    // queued samples like a push does.
    std::string takeUpdate();
    std::size_t sessions() const { return server_.liveClients(); }

private:
    const ChannelMap channels_;
    const std::string unitName_;

    mutable std::mutex lock_;  // guards numerics_
    std::map<std::string, std::string> numerics_;
    webview::WaveFeed waves_;
    webview::WebServer server_;  // last: stopped before what its callbacks use goes
};

}  // namespace halvex::emulators::monitor
