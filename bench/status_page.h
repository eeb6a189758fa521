#pragma once

// What a status page does to the bridge it watches (--status), for the load benches:
// one WebSocket client on /live reading every update, and a poll of /status.json every
// kPollPeriod, as the page in a browser does. Each runs on a thread of its own until
// stop(); counts what it got.

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

namespace bench {

class StatusPage {
public:
    static constexpr std::chrono::milliseconds kPollPeriod{500};
    // Every read or request ends within this, so stop() never waits longer.
    static constexpr std::chrono::seconds kIoLimit{2};

    // url: "http://ADDRESS:PORT/" as the bridge printed it.
    explicit StatusPage(const std::string& url) {
        const std::string rest = url.substr(url.find("//") + 2);
        address_ = rest.substr(0, rest.find(':'));
        port_ = static_cast<unsigned short>(std::stoi(rest.substr(rest.find(':') + 1)));
        live_ = std::thread([this] { liveLoop(); });
        poll_ = std::thread([this] { pollLoop(); });
    }
    ~StatusPage() { stop(); }

    void stop() {
        stopping_ = true;
        if (live_.joinable()) live_.join();
        if (poll_.joinable()) poll_.join();
    }

    std::uint64_t updates() const { return updates_; }
    std::uint64_t updateBytes() const { return updateBytes_; }
    std::uint64_t polls() const { return polls_; }
    std::uint64_t failures() const { return failures_; }

private:
    using tcp = boost::asio::ip::tcp;

    tcp::endpoint endpoint() const { return {boost::asio::ip::make_address(address_), port_}; }

    void liveLoop() {
        while (!stopping_) {
            try {
                boost::asio::io_context io;
                boost::beast::websocket::stream<boost::beast::tcp_stream> ws(io);
                boost::beast::get_lowest_layer(ws).expires_after(kIoLimit);
                boost::beast::get_lowest_layer(ws).connect(endpoint());
                ws.handshake(address_, "/live");
                while (!stopping_) {
                    boost::beast::flat_buffer buffer;
                    boost::beast::get_lowest_layer(ws).expires_after(kIoLimit);
                    ws.read(buffer);
                    ++updates_;
                    updateBytes_ += buffer.size();
                }
            } catch (const std::exception&) {
                ++failures_;
                std::this_thread::sleep_for(kPollPeriod);
            }
        }
    }

    void pollLoop() {
        namespace http = boost::beast::http;
        while (!stopping_) {
            try {
                boost::asio::io_context io;
                boost::beast::tcp_stream stream(io);
                stream.expires_after(kIoLimit);
                stream.connect(endpoint());
                http::request<http::empty_body> request(http::verb::get, "/status.json", 11);
                request.set(http::field::host, address_);
                http::write(stream, request);
                boost::beast::flat_buffer buffer;
                http::response<http::string_body> response;
                http::read(stream, buffer, response);
                ++(response.result() == http::status::ok ? polls_ : failures_);
            } catch (const std::exception&) {
                ++failures_;
            }
            for (auto slept = std::chrono::milliseconds(0); slept < kPollPeriod && !stopping_;
                 slept += std::chrono::milliseconds(50))
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    std::string address_;
    unsigned short port_ = 0;
    std::atomic<bool> stopping_{false};
    std::atomic<std::uint64_t> updates_{0}, updateBytes_{0}, polls_{0}, failures_{0};
    std::thread live_, poll_;
};

// The heading of the table that sets a run without the page beside one with it.
inline void printBesideHeading(const char* program, int labelWidth, int columnWidth) {
    std::printf("\n%s: the stream without and with a status page connected (--status, a WebSocket client on "
                "/live and /status.json every %lld ms)\n",
                program, static_cast<long long>(StatusPage::kPollPeriod.count()));
    std::printf("  %-*s %*s %*s\n", labelWidth, "", columnWidth, "without", columnWidth, "with");
}

// The table's last line: what the page itself got.
inline void printPageCounts(std::uint64_t updates, std::uint64_t polls, std::uint64_t failures) {
    std::printf("  the page got %llu live updates and %llu /status.json answers (%llu failures)\n",
                static_cast<unsigned long long>(updates), static_cast<unsigned long long>(polls),
                static_cast<unsigned long long>(failures));
}

// The plain run and, when `withPage`, a second one with a page connected, then the two
// side by side. The status of the first run that failed, else 0.
template <typename Figures, typename RunOnce, typename PrintBeside>
int runPlainThenWithPage(bool withPage, RunOnce runOnce, PrintBeside printBeside) {
    Figures plain, watched;
    const int first = runOnce(false, plain);
    if (first != 0 || !withPage)
        return first;
    std::printf("\n");
    const int second = runOnce(true, watched);
    if (second == 0)
        printBeside(plain, watched);
    return second;
}

}  // namespace bench
