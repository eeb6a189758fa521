/*
 * Puts the status page on a WebServer: the fixed assets, one computed route for /status.json
 * answered by the caller's callback, and periodic WebSocket pushes built from a WaveFeed that any
 * thread fills through waveSamples. The feed knows only the names of statusWaves(), so samples of
 * any other wave are ignored.
 */
#include "webview/status_server.h"

#include "webview/json_text.h"

namespace halvex::webview {

const std::vector<std::string>& statusWaves() {
    static const std::vector<std::string> list = {"abp", "pap", "cvp", "pleth", "co2"};
    return list;
}

StatusServer::StatusServer(std::string address, unsigned short port, std::function<std::string()> statusJson,
                           std::string title)
    : statusJson_(std::move(statusJson)), title_(std::move(title)), waves_(statusWaves()),
      server_(WebServer::Settings{
          std::move(address), port, "status page", &statusAssets(), "/status.html",
          [this](const std::string& path) -> std::optional<Reply> {
              // Any other path gets nullopt; an empty statusJson callback answers "{}".
              if (path != "/status.json") return std::nullopt;
              return Reply{"application/json; charset=utf-8", statusJson_ ? statusJson_() : "{}"};
          },
          [this] { return takeUpdate(); }, kStatusPushPeriod}) {}

// Stopping in the body ends the server before any member is destroyed, so no push reads a dying
// feed.
StatusServer::~StatusServer() { stop(); }

void StatusServer::start() { server_.start(); }
void StatusServer::stop() { server_.stop(); }
unsigned short StatusServer::port() const { return server_.port(); }
std::string StatusServer::url() const { return server_.url(); }
std::size_t StatusServer::liveClients() const { return server_.liveClients(); }

void StatusServer::waveSamples(const std::string& wave, const std::vector<double>& samples) {
    waves_.add(wave, samples, WaveFeed::Clock::now());
}

std::string StatusServer::takeUpdate() {
    // Each push drains the feed, e.g. {"title":"t","waves":{"abp":{...},...}}, with the title
    // escaped.
    return "{\"title\":" + jsonString(title_) + ",\"waves\":" + waves_.takeJson(WaveFeed::Clock::now()) + "}";
}

}  // namespace halvex::webview
