// The pages' web server in-process, on an ephemeral port of a loopback address: the
// status page's files and /status.json, the waves pushed over /live, and the limits
// (clients, a WebSocket client that does not read, request size and time), the
// loopback-only rule and a stop that ends every connection.
#include <gtest/gtest.h>

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <atomic>
#include <sstream>
#include <thread>

#include "tests/support/http_client.h"
#include "tests/support/loopback.h"
#include "tests/support/wait.h"
#include "webview/assets.h"
#include "webview/json_text.h"
#include "webview/status_server.h"
#include "webview/wave_feed.h"
#include "webview/web_server.h"

namespace {

using namespace std::chrono_literals;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using halvex::webview::StatusServer;
using halvex::webview::WebServer;

const halvex::test::Loopback kNet(halvex::test::LoopbackBlock::WebviewServer);
const std::string kAddress = kNet.host(0);

http::response<http::string_body> get(unsigned short port, const std::string& target,
                                      http::verb verb = http::verb::get) {
    return halvex::test::httpRequest(kAddress, port, target, 10s, verb);
}

boost::property_tree::ptree parse(const std::string& json) { return halvex::test::parseJsonTree(json); }

// Whether the server has closed `socket`: a read ends (EOF or reset) within `limit`.
bool closedByServer(tcp::socket& socket, std::chrono::milliseconds limit) {
    socket.non_blocking(true);
    return halvex::test::eventually(
        [&] {
            char byte;
            boost::system::error_code ec;
            socket.read_some(asio::buffer(&byte, 1), ec);
            return ec && ec != asio::error::would_block;
        },
        limit);
}

TEST(StatusServer, ServesThePageAndTheBoardAndRefusesTheRest) {
    std::atomic<int> calls{0};
    StatusServer server(kAddress, 0, [&] {
        ++calls;
        return std::string(R"({"program":"halvex-relay-json","send_cycles_per_s":8.3})");
    }, "halvex-relay-json");
    server.start();
    EXPECT_EQ(server.url(), "http://" + kAddress + ":" + std::to_string(server.port()) + "/");

    const auto page = get(server.port(), "/");
    EXPECT_EQ(page.result(), http::status::ok);
    EXPECT_EQ(page[http::field::content_type], "text/html; charset=utf-8");
    EXPECT_NE(page.body().find("id=\"link-unit\""), std::string::npos);
    const auto board = get(server.port(), "/status.json?t=1");
    EXPECT_EQ(board.result(), http::status::ok);
    EXPECT_EQ(board[http::field::content_type], "application/json; charset=utf-8");
    EXPECT_EQ(parse(board.body()).get<double>("send_cycles_per_s"), 8.3);
    EXPECT_EQ(calls.load(), 1);
    // Every file the page uses is served, and none of either page loads anything from
    // elsewhere.
    for (const char* file : {"/status.js", "/status.css", "/monitor.css", "/traces.js"})
        EXPECT_EQ(get(server.port(), file).result(), http::status::ok) << file;
    for (const auto* set : {&halvex::webview::statusAssets(), &halvex::webview::monitorAssets()})
        for (const auto& asset : *set) {
            EXPECT_EQ(asset.body.find("http://"), std::string::npos) << asset.path;
            EXPECT_EQ(asset.body.find("https://"), std::string::npos) << asset.path;
        }

    const struct {
        const char* target;
        http::verb verb;
        http::status status;
    } refused[] = {
        {"/../etc/passwd", http::verb::get, http::status::not_found},
        {"/monitor.html", http::verb::get, http::status::not_found},  // the other page's
        {"/live", http::verb::get, http::status::not_found},           // not an upgrade
        {"/status.json", http::verb::post, http::status::method_not_allowed},
    };
    for (const auto& r : refused) EXPECT_EQ(get(server.port(), r.target, r.verb).result(), r.status) << r.target;
    server.stop();

    // Loopback only; a port in use is an error at start.
    EXPECT_THROW(StatusServer("192.168.1.1", 0, {}, "x"), std::invalid_argument);
    EXPECT_THROW(StatusServer("0.0.0.0", 0, {}, "x"), std::invalid_argument);
    StatusServer first(kAddress, 0, {}, "x");
    first.start();
    StatusServer second(kAddress, first.port(), {}, "x");
    EXPECT_THROW(second.start(), boost::system::system_error);
}

TEST(StatusServer, ABoardThatFailsIsA500AndTheServerCarriesOn) {
    std::atomic<bool> fail{true};
    StatusServer server(kAddress, 0, [&]() -> std::string {
        if (fail) throw std::runtime_error("board unavailable");
        return "{}";
    }, "t");
    server.start();
    const auto failed = get(server.port(), "/status.json");
    EXPECT_EQ(failed.result(), http::status::internal_server_error);
    EXPECT_NE(failed.body().find("board unavailable"), std::string::npos);
    fail = false;
    EXPECT_EQ(get(server.port(), "/status.json").result(), http::status::ok);
}

TEST(StatusServer, PushesTheWaveSamplesOnceInOrderWithTheTitle) {
    StatusServer server(kAddress, 0, [] { return std::string("{}"); }, "halvex-relay-v22");
    server.start();
    asio::io_context io;
    websocket::stream<beast::tcp_stream> ws(io);
    beast::get_lowest_layer(ws).expires_after(10s);
    beast::get_lowest_layer(ws).connect(tcp::endpoint(asio::ip::make_address(kAddress), server.port()));
    ws.handshake(kAddress, "/live");
    ASSERT_TRUE(halvex::test::eventually([&] { return server.liveClients() == 1; }));
    // From another thread, as the bridge hands them over; a name the page does not
    // draw is dropped.
    std::thread bridge([&] {
        for (int i = 0; i < 10; ++i) {
            server.waveSamples("pleth", {double(i * 3), double(i * 3 + 1), double(i * 3 + 2)});
            server.waveSamples("ecg", {1, 2, 3});
            std::this_thread::sleep_for(20ms);
        }
    });
    std::vector<double> samples;
    boost::property_tree::ptree update;
    for (int i = 0; i < 60 && samples.size() < 30; ++i) {
        beast::flat_buffer buffer;
        ws.read(buffer);
        update = parse(beast::buffers_to_string(buffer.data()));
        EXPECT_EQ(update.get<std::string>("title"), "halvex-relay-v22");
        EXPECT_FALSE(update.get_child("waves").count("ecg"));
        for (const auto& s : update.get_child("waves.pleth.samples")) samples.push_back(s.second.get_value<double>());
    }
    bridge.join();
    ASSERT_EQ(samples.size(), 30u);
    for (std::size_t i = 0; i < samples.size(); ++i) EXPECT_EQ(samples[i], double(i));
    EXPECT_TRUE(update.get<bool>("waves.pleth.live"));
    EXPECT_FALSE(update.get<bool>("waves.abp.live")) << "never handed over";
    EXPECT_GT(update.get<double>("waves.pleth.rate"), 0);
}

TEST(WaveFeed, KeepsTheNewestSamplesWhenNobodyTakesThem) {
    halvex::webview::WaveFeed feed({"abp"});
    const auto now = halvex::webview::WaveFeed::Clock::now();
    std::vector<double> block(500);
    for (int b = 0; b < 5; ++b) {
        for (std::size_t i = 0; i < block.size(); ++i) block[i] = double(b * 500 + int(i));
        feed.add("abp", block, now);
    }
    const auto taken = parse(feed.takeJson(now));
    std::vector<double> samples;
    for (const auto& s : taken.get_child("abp.samples")) samples.push_back(s.second.get_value<double>());
    ASSERT_EQ(samples.size(), halvex::webview::kMaxQueuedSamples);
    EXPECT_EQ(samples.front(), 500.0);
    EXPECT_EQ(samples.back(), 2499.0);
    EXPECT_EQ(feed.dropped(), 500u);
    EXPECT_EQ(taken.get<int>("abp.total"), 2500);
    EXPECT_TRUE(parse(feed.takeJson(now)).get_child("abp.samples").empty()) << "taken once";
    // A wave stops being live kStoppedAfter after its last samples.
    EXPECT_FALSE(parse(feed.takeJson(now + halvex::webview::kStoppedAfter + 1ms)).get<bool>("abp.live"));
}

TEST(JsonText, EscapesWhatJsonRequires) {
    EXPECT_EQ(halvex::webview::jsonString("a\"b\\c\n\x01"), "\"a\\\"b\\\\c\\u000A\\u0001\"");
    EXPECT_EQ(halvex::webview::jsonNumber(72), "72");
    EXPECT_EQ(halvex::webview::jsonNumber(0.125), "0.125");
    EXPECT_EQ(halvex::webview::jsonNumber(std::nan("")), "null");
    EXPECT_EQ(halvex::webview::jsonNumber(1.0 / 0.0), "null");
}

// A server whose every push is large, so that a client that does not read falls
// behind quickly.
WebServer::Settings bigPushes() {
    WebServer::Settings settings;
    settings.address = kAddress;
    settings.name = "test server";
    settings.assets = &halvex::webview::statusAssets();
    settings.index = "/status.html";
    settings.update = [] { return std::string(256 * 1024, 'x'); };
    settings.pushPeriod = 5ms;
    return settings;
}

TEST(WebServer, AWebSocketClientThatDoesNotReadIsClosed) {
    WebServer server(bigPushes());
    server.start();
    asio::io_context io;
    websocket::stream<beast::tcp_stream> slow(io);
    beast::get_lowest_layer(slow).socket().open(tcp::v4());
    beast::get_lowest_layer(slow).socket().set_option(asio::socket_base::receive_buffer_size(4096));
    beast::get_lowest_layer(slow).expires_after(10s);
    beast::get_lowest_layer(slow).connect(tcp::endpoint(asio::ip::make_address(kAddress), server.port()));
    slow.handshake(kAddress, "/live");
    ASSERT_TRUE(halvex::test::eventually([&] { return server.liveClients() == 1; }));
    // It reads nothing more: once kMaxQueuedUpdates wait for it, it is let go.
    EXPECT_TRUE(halvex::test::eventually([&] { return server.liveClients() == 0; }, 20s));
    // The server still serves others.
    EXPECT_EQ(get(server.port(), "/").result(), http::status::ok);
}

TEST(WebServer, RequestsTooLargeOrTooSlowAndClientsBeyondTheLimitAreClosed) {
    WebServer::Settings settings = bigPushes();
    settings.update = nullptr;
    WebServer server(settings);
    server.start();
    const tcp::endpoint endpoint(asio::ip::make_address(kAddress), server.port());
    asio::io_context io;

    // A request header larger than kMaxRequestBytes gets no answer: the connection ends.
    {
        tcp::socket socket(io);
        socket.connect(endpoint);
        const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " +
                                    std::string(halvex::webview::kMaxRequestBytes, 'a') + "\r\n\r\n";
        boost::system::error_code ec;
        asio::write(socket, asio::buffer(request), ec);
        std::string reply;
        char chunk[512];
        while (!ec) reply.append(chunk, socket.read_some(asio::buffer(chunk), ec));
        EXPECT_EQ(reply.find("200 OK"), std::string::npos) << reply;
    }

    // kMaxClients idle connections: the next one is closed at once; when one of them
    // goes, a new client is served again.
    std::vector<std::unique_ptr<tcp::socket>> idle;
    for (std::size_t i = 0; i < halvex::webview::kMaxClients; ++i) {
        idle.push_back(std::make_unique<tcp::socket>(io));
        idle.back()->connect(endpoint);
    }
    tcp::socket extra(io);
    extra.connect(endpoint);
    // Well within kRequestTimeout, which would end an accepted idle connection too.
    EXPECT_TRUE(closedByServer(extra, std::chrono::milliseconds(halvex::webview::kRequestTimeout) / 2));
    idle.front()->close();
    EXPECT_TRUE(halvex::test::eventually([&] {
        try {
            return get(server.port(), "/").result() == http::status::ok;
        } catch (const std::exception&) {
            return false;  // closed: the slot was not free yet
        }
    }));

    idle.clear();

    // A request that never completes is dropped after kRequestTimeout.
    tcp::socket half(io);
    const auto before = std::chrono::steady_clock::now();
    half.connect(endpoint);
    asio::write(half, asio::buffer(std::string("GET / HTTP/1.1\r\n")));
    EXPECT_TRUE(closedByServer(half, halvex::webview::kRequestTimeout + 5s));
    EXPECT_GE(std::chrono::steady_clock::now() - before, halvex::webview::kRequestTimeout - 1s);
}

TEST(WebServer, StopEndsEveryConnectionAndJoinsQuickly) {
    WebServer server(bigPushes());
    server.start();
    const tcp::endpoint endpoint(asio::ip::make_address(kAddress), server.port());
    asio::io_context io;
    tcp::socket idle(io);
    idle.connect(endpoint);
    websocket::stream<beast::tcp_stream> live(io);
    beast::get_lowest_layer(live).expires_after(10s);
    beast::get_lowest_layer(live).connect(endpoint);
    live.handshake(kAddress, "/live");
    ASSERT_TRUE(halvex::test::eventually([&] { return server.liveClients() == 1; }));

    const auto before = std::chrono::steady_clock::now();
    server.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 2s);
    EXPECT_EQ(server.liveClients(), 0u);
    EXPECT_TRUE(closedByServer(idle, 5s));
    server.stop();  // again: nothing to do
    // Nothing listens any more.
    tcp::socket late(io);
    boost::system::error_code ec;
    late.connect(endpoint, ec);
    EXPECT_TRUE(ec);
}

}  // namespace
