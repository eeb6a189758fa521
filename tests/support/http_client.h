#pragma once

// What the tests of the pages' servers ask of them: one HTTP request to a server on a
// loopback address, and a JSON text read into a tree (Boost.PropertyTree).

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include <chrono>
#include <sstream>
#include <string>

namespace halvex::test {

// Sends one request and reads the whole response, all within `limit`; raises on a
// refused connection, a time-out or a malformed response.
inline boost::beast::http::response<boost::beast::http::string_body> httpRequest(
    const std::string& address, unsigned short port, const std::string& target, std::chrono::seconds limit,
    boost::beast::http::verb verb = boost::beast::http::verb::get) {
    namespace http = boost::beast::http;
    boost::asio::io_context io;
    boost::beast::tcp_stream stream(io);
    stream.expires_after(limit);
    stream.connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address(address), port));
    http::request<http::string_body> request(verb, target, 11);
    request.set(http::field::host, address);
    http::write(stream, request);
    boost::beast::flat_buffer buffer;
    http::response<http::string_body> response;
    http::read(stream, buffer, response);
    return response;
}

// Raises boost::property_tree::json_parser_error on text that is not JSON.
inline boost::property_tree::ptree parseJsonTree(const std::string& json) {
    boost::property_tree::ptree tree;
    std::istringstream in(json);
    boost::property_tree::read_json(in, tree);
    return tree;
}

}  // namespace halvex::test
