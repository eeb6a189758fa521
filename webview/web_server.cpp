/*
 * Runs a loopback-only HTTP and WebSocket server on one io_context thread. Each accepted
 * connection becomes an HttpSession that reads size- and time-limited requests and answers from
 * the compiled-in assets, then the route callback, then 404; a WebSocket request to /live hands
 * its socket to a LiveSession. A push timer calls the update callback each period and fans one
 * shared string out to every LiveSession, each of which writes its queue one message at a time.
 * live_, http_ and upgrading_ are touched only on the server thread, while liveCount_ mirrors
 * live_ under lock_ for other threads; start() must come before stop(), and stop() closes
 * everything on the server thread before joining it.
 */
#include "webview/web_server.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <deque>
#include <stdexcept>
#include <system_error>

#include "platform/line_sink.h"

namespace halvex::webview {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

bool isLoopbackAddress(const std::string& address) {
    boost::system::error_code ec;
    const auto a = asio::ip::make_address_v4(address, ec);
    return !ec && a.is_loopback();
}

bool parseHttpAddress(const std::string& text, std::string& address, unsigned short& port, std::string& error) {
    const auto colon = text.rfind(':');
    const std::string host = colon == std::string::npos ? "127.0.0.1" : text.substr(0, colon);
    const std::string digits = colon == std::string::npos ? text : text.substr(colon + 1);
    // The digit and length checks run first, so stoul never throws here; "99999" passes them and
    // is then rejected by the 65535 bound.
    if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos ||
        std::stoul(digits) > 65535) {
        error = "'" + text + "' is not PORT or ADDRESS:PORT";
        return false;
    }
    if (!isLoopbackAddress(host)) {
        error = "refusing to serve on '" + host + "': only loopback addresses (127.0.0.0/8)";
        return false;
    }
    address = host;
    port = static_cast<unsigned short>(std::stoul(digits));
    return true;
}

// One WebSocket client at /live: updates are queued and written one at a time; what
// the page sends is read and ignored, so a close is noticed.
class WebServer::LiveSession : public std::enable_shared_from_this<LiveSession> {
public:
    LiveSession(WebServer& server, tcp::socket socket) : server_(server), ws_(std::move(socket)) {}

    void start(http::request<http::string_body> request) {
        ws_.set_option(websocket::stream_base::timeout::suggested(beast::role_type::server));
        // Counts the handshake in connections() while the session is in neither http_ nor live_.
        ++server_.upgrading_;
        ws_.async_accept(request, [self = shared_from_this()](beast::error_code ec) {
            --self->server_.upgrading_;
            // A failed handshake never entered live_, so end() erases nothing and leaves
            // liveCount_ alone.
            if (ec || self->closing_) return self->end();
            // live_ holds the owning pointer between handlers; liveCount_ is changed under lock_
            // because liveClients() reads it from other threads.
            self->server_.live_.insert(self);
            {
                std::lock_guard<std::mutex> guard(self->server_.lock_);
                ++self->server_.liveCount_;
            }
            self->read();
        });
    }

    // The same update string is shared by all sessions. With kMaxQueuedUpdates at 50, a send that
    // finds 50 waiting closes the client instead. Only the send that makes the queue non-empty
    // starts write(), so only one async_write is ever outstanding.
    void send(const std::shared_ptr<const std::string>& update) {
        if (closing_) return;
        if (queue_.size() >= kMaxQueuedUpdates) {
            // A page that does not keep up is let go rather than buffered for ever.
            close();
            return;
        }
        queue_.push_back(update);
        if (queue_.size() == 1) write();
    }

    // Closing the socket aborts the pending read and write, whose handlers then call end().
    void close() {
        closing_ = true;
        beast::error_code ignored;
        beast::get_lowest_layer(ws_).socket().close(ignored);
    }

private:
    // Incoming messages are discarded; the read stays pending only so a close or error reaches
    // end().
    void read() {
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->end();
            self->buffer_.consume(self->buffer_.size());
            self->read();
        });
    }

    // The front update stays queued until its write completes, which keeps its buffer alive; the
    // handler then pops it and chains the next.
    void write() {
        ws_.text(true);
        ws_.async_write(asio::buffer(*queue_.front()), [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->end();
            self->queue_.pop_front();
            if (!self->queue_.empty()) self->write();
        });
    }

    // end() can run from both the read and the write handler; erase returns 0 the second time, so
    // liveCount_ drops only once.
    void end() {
        queue_.clear();
        if (server_.live_.erase(shared_from_this()) > 0) {
            std::lock_guard<std::mutex> guard(server_.lock_);
            --server_.liveCount_;
        }
    }

    WebServer& server_;
    websocket::stream<beast::tcp_stream> ws_;
    beast::flat_buffer buffer_;
    std::deque<std::shared_ptr<const std::string>> queue_;
    bool closing_ = false;
};

// One HTTP connection: the files, the routes, or the upgrade to /live.
class WebServer::HttpSession : public std::enable_shared_from_this<HttpSession> {
public:
    HttpSession(WebServer& server, tcp::socket socket) : server_(server), stream_(std::move(socket)) {}

    void close() {
        beast::error_code ignored;
        stream_.socket().close(ignored);
    }

    // A request_parser handles one message, so a fresh one with fresh limits is made per request;
    // the timeout covers the whole read.
    void read() {
        parser_.emplace();
        parser_->header_limit(kMaxRequestBytes);
        parser_->body_limit(kMaxRequestBytes);
        stream_.expires_after(kRequestTimeout);
        http::async_read(stream_, buffer_, *parser_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) {
                beast::error_code ignored;
                // No handler keeps the session after this, so it is destroyed and its entry in
                // http_ expires.
                self->stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
                return;
            }
            self->handle(self->parser_->release());
        });
    }

private:
    static constexpr const char* kText = "text/plain; charset=utf-8";

    // Order: upgrade, method check, assets, route, 404, so an asset path shadows the route.
    void handle(http::request<http::string_body> request) {
        const Settings& settings = server_.settings_;
        if (websocket::is_upgrade(request)) {
            if (request.target() == "/live") {
                // The socket leaves this session; the WebSocket stream applies its own timeouts,
                // so the HTTP timer is cancelled.
                stream_.expires_never();
                std::make_shared<LiveSession>(server_, stream_.release_socket())->start(std::move(request));
                return;
            }
            return reply(request, http::status::not_found, kText, "no such socket\n");
        }
        if (request.method() != http::verb::get && request.method() != http::verb::head) {
            return reply(request, http::status::method_not_allowed, kText, "only GET and HEAD\n");
        }
        std::string target(request.target());
        // Drops the query: "/data?x=1" becomes "/data".
        target = target.substr(0, target.find('?'));
        if (target == "/" || target == "/index.html") target = settings.index;
        if (settings.assets) {
            for (const Asset& asset : *settings.assets) {
                if (asset.path == target) return reply(request, http::status::ok, asset.contentType, asset.body);
            }
        }
        if (settings.route) {
            std::optional<Reply> answer;
            // A throwing route becomes a 500 with the exception's text instead of ending the
            // server thread.
            try {
                answer = settings.route(target);
            } catch (const std::exception& e) {
                return reply(request, http::status::internal_server_error, kText, std::string(e.what()) + "\n");
            } catch (...) {
                return reply(request, http::status::internal_server_error, kText, "failed\n");
            }
            if (answer) return reply(request, http::status::ok, answer->contentType, answer->body);
        }
        reply(request, http::status::not_found, kText, "not found\n");
    }

    void reply(const http::request<http::string_body>& request, http::status status, const std::string& type,
               const std::string& body) {
        // Held in a shared_ptr captured by the write handler, so the response outlives the
        // async_write.
        auto response = std::make_shared<http::response<http::string_body>>(status, request.version());
        response->set(http::field::server, "halvex " + server_.settings_.name);
        response->set(http::field::content_type, type);
        response->set(http::field::cache_control, "no-store");
        response->keep_alive(request.keep_alive());
        if (request.method() != http::verb::head) response->body() = body;
        response->prepare_payload();
        if (request.method() == http::verb::head) response->body().clear();
        // Rearmed so the same timeout also bounds writing the reply.
        stream_.expires_after(kRequestTimeout);
        http::async_write(stream_, *response,
                          [self = shared_from_this(), response](beast::error_code ec, std::size_t) {
            // Without keep-alive the send side is shut after the reply, and no further read is
            // started.
            if (ec || !response->keep_alive()) {
                beast::error_code ignored;
                self->stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
                return;
            }
            self->read();
        });
    }

    WebServer& server_;
    beast::tcp_stream stream_;
    beast::flat_buffer buffer_;
    std::optional<http::request_parser<http::string_body>> parser_;
};

// settings_ is declared before port_, and ioThread_ before io_, acceptor_ and pushTimer_, so these
// initializers read members that are already constructed.
WebServer::WebServer(Settings settings)
    : settings_(std::move(settings)), port_(settings_.port),
      ioThread_([name = settings_.name](const std::string& what) {
          halvex::platform::printErr(name + ": error on its thread: " + what);
      }),
      acceptor_(io_), pushTimer_(io_) {
    if (!isLoopbackAddress(settings_.address)) {
        throw std::invalid_argument("the " + settings_.name + " serves loopback addresses only (127.0.0.0/8), not '" +
                                    settings_.address + "'");
    }
}

WebServer::~WebServer() { stop(); }

void WebServer::start() {
    if (started_) return;
    // Bind failures throw boost::system::system_error here, before started_ is set.
    const tcp::endpoint endpoint(asio::ip::make_address_v4(settings_.address), port_);
    acceptor_.open(endpoint.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(endpoint);
    acceptor_.listen();
    // Read back after bind, so a requested port of 0 yields the port actually chosen.
    port_ = acceptor_.local_endpoint().port();
    // The accept loop and the timer are queued before the thread runs, so both begin when its loop
    // starts.
    doAccept();
    schedulePush();
    if (!ioThread_.start()) {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again),
                                settings_.name + ": cannot start its thread");
    }
    started_ = true;
}

void WebServer::stop() {
    if (!started_) return;
    started_ = false;
    // Posted because the acceptor, timer and session sets belong to the server thread.
    asio::post(io_, [this] {
        boost::system::error_code ignored;
        acceptor_.close(ignored);
        pushTimer_.cancel();
        for (const auto& session : std::set<std::shared_ptr<LiveSession>>(live_)) session->close();
        // A browser's idle keep-alive connection would hold the thread until its read
        // times out: close them all.
        for (const auto& weak : http_) {
            if (const auto session = weak.lock()) session->close();
        }
        http_.clear();
        ioThread_.stop();
    });
    // The loop ends with the handler above.
    ioThread_.finish();
    // Run down what the closes aborted; what still waits on an open connection is
    // destroyed with the io_context.
    io_.restart();
    // Runs the handlers completed as aborted by the closes, releasing the sessions they held.
    io_.poll();
    live_.clear();
    std::lock_guard<std::mutex> guard(lock_);
    // Zeroed since a session destroyed with the io_context never runs end().
    liveCount_ = 0;
}

std::string WebServer::url() const {
    return "http://" + settings_.address + ':' + std::to_string(port_) + '/';
}

std::size_t WebServer::liveClients() const {
    std::lock_guard<std::mutex> guard(lock_);
    return liveCount_;
}

// Counts live HTTP sessions, live WebSocket sessions and handshakes: 20 + 10 + 2 = 32 reaches
// kMaxClients, so the next accept is refused.
std::size_t WebServer::connections() {
    // Forget the sessions that have ended, so the set stays small.
    for (auto it = http_.begin(); it != http_.end();) it = it->expired() ? http_.erase(it) : std::next(it);
    return http_.size() + live_.size() + upgrading_;
}

void WebServer::doAccept() {
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
        // After stop() closes the acceptor, the aborted handler returns without rearming, ending
        // the loop.
        if (!acceptor_.is_open()) return;
        if (!ec) {
            if (connections() >= kMaxClients) {
                // Over the limit: the client is told nothing and may try again later.
                beast::error_code ignored;
                socket.close(ignored);
            } else {
                auto session = std::make_shared<HttpSession>(*this, std::move(socket));
                http_.insert(session);
                session->read();
            }
        }
        // Rearmed after an accept error as well, so one failed accept does not stop the server
        // listening.
        doAccept();
    });
}

void WebServer::schedulePush() {
    pushTimer_.expires_after(settings_.pushPeriod);
    pushTimer_.async_wait([this](beast::error_code ec) {
        // Set when stop() cancels the timer, which ends the cycle.
        if (ec) return;
        // Scheduled first, so an update that throws (reported by the thread) costs one
        // push, not all that follow.
        schedulePush();
        push();
    });
}

// One string per period, built even with no clients, shared by all sessions instead of copied.
void WebServer::push() {
    if (!settings_.update) return;
    const auto update = std::make_shared<const std::string>(settings_.update());
    for (const auto& session : std::set<std::shared_ptr<LiveSession>>(live_)) session->send(update);
}

}  // namespace halvex::webview
