#pragma once

// WebServer: the one small HTTP and WebSocket server of the pages (the unit stand-ins'
// virtual monitor, the bridge's status page), on a loopback address only. It serves
// a set of files compiled in (assets.h), answers other GET paths through a callback,
// and pushes an update text to every WebSocket client at /live every push period.
//
// Threads:
//   owner      start(), stop(), the destructor.
//   server     one thread of its own running the io_context (started by start(),
//              joined by stop() and the destructor): HTTP, WebSocket sessions and the
//              push timer. The route and update callbacks run here, one at a time;
//              they must return quickly and must not call stop().
//
// Limits: at most kMaxClients connections at once (a connection beyond them is
// closed at once); a WebSocket client more than kMaxQueuedUpdates updates behind is
// closed; a request must arrive within kRequestTimeout and fit kMaxRequestBytes, or
// the connection is closed.

#include <boost/asio.hpp>

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/io_thread.h"
#include "webview/assets.h"

namespace halvex::webview {

constexpr std::size_t kMaxClients = 32;
constexpr std::size_t kMaxQueuedUpdates = 50;
constexpr std::chrono::seconds kRequestTimeout{10};
constexpr std::size_t kMaxRequestBytes = 8192;

// Whether `address` is an IPv4 address in 127.0.0.0/8.
bool isLoopbackAddress(const std::string& address);

// "PORT" or "ADDRESS:PORT"; the address defaults to 127.0.0.1 and must lie in
// 127.0.0.0/8. False with a reason otherwise.
bool parseHttpAddress(const std::string& text, std::string& address, unsigned short& port, std::string& error);

// What a route answers: 200 with this body.
struct Reply {
    std::string contentType;
    std::string body;
};

class WebServer {
public:
    // A GET path (without its query) other than the files: the reply, or nothing for
    // 404. Runs on the server thread; what it throws becomes a 500.
    using Route = std::function<std::optional<Reply>(const std::string& path)>;
    // The next update for the WebSocket clients; runs on the server thread every push
    // period, whether or not a client is connected (an update may take queued data).
    using Update = std::function<std::string()>;

    struct Settings {
        std::string address;                 // loopback only
        unsigned short port = 0;             // 0 picks a free port
        std::string name;                    // "unit monitor": the Server header, error lines
        const std::vector<Asset>* assets = nullptr;
        std::string index;                   // the asset served at "/" (and "/index.html")
        Route route;                         // may be empty
        Update update;                       // may be empty: /live then sends nothing
        std::chrono::milliseconds pushPeriod{100};
    };

    // std::invalid_argument for an address outside 127.0.0.0/8.
    explicit WebServer(Settings settings);
    ~WebServer();  // stop()
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Binds and starts the thread; boost::system::system_error when the address
    // cannot be bound.
    void start();
    // Closes every connection and joins the thread. Idempotent.
    void stop();
    unsigned short port() const { return port_; }
    std::string url() const;  // "http://ADDRESS:PORT/"
    // WebSocket clients at /live now.
    std::size_t liveClients() const;

private:
    class HttpSession;
    class LiveSession;

    void doAccept();
    void schedulePush();
    void push();
    std::size_t connections();

    const Settings settings_;
    unsigned short port_;

    halvex::platform::IoThread ioThread_;
    boost::asio::io_context& io_ = ioThread_.context();
    boost::asio::ip::tcp::acceptor acceptor_;
    boost::asio::steady_timer pushTimer_;
    std::set<std::shared_ptr<LiveSession>> live_;  // server thread only
    std::set<std::weak_ptr<HttpSession>, std::owner_less<std::weak_ptr<HttpSession>>> http_;  // server thread only
    std::size_t upgrading_ = 0;  // server thread only: WebSocket handshakes under way
    bool started_ = false;

    mutable std::mutex lock_;  // guards liveCount_
    std::size_t liveCount_ = 0;
};

}  // namespace halvex::webview
