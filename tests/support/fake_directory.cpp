/*
 * Passes a Node script its answer table as a JSON file, then learns the server's port by polling
 * the child's log. The constructor blocks until the port is known or its attempts run out. After
 * that, requests() makes one synchronous HTTP call to the port and parses the body, so it needs
 * ready() to be true.
 */
#include "support/fake_directory.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <thread>
#include <vector>

#ifndef TAVIX_SOURCE_DIR
#error "TAVIX_SOURCE_DIR must name the source tree"
#endif

namespace tavix::testsupport {

namespace asio = boost::asio;
namespace beast = boost::beast;

FakeDirectory::FakeDirectory(const nlohmann::json& answers) {
  const auto file = dir_.write("answers.json", answers.dump());
  process_ = std::make_unique<ChildProcess>(
      std::vector<std::string>{"node", std::string(TAVIX_SOURCE_DIR) + "/tests/fakes/directory/fake_directory.js",
                               "--answers", file.string()},
      dir_.path() / "directory.log");
  // Port 0 means not yet known, so a parsed port ends the loop. 300 tries with 50 ms pauses allow
  // about 15 seconds, after which ready() stays false.
  for (int i = 0; i < 300 && port_ == 0; ++i) {
    const std::string out = process_->log();
    const auto line = out.find("{\"port\"");
    const auto end = out.find('\n', line);
    if (line != std::string::npos && end != std::string::npos) {
      port_ = nlohmann::json::parse(out.substr(line, end - line)).at("port").get<uint16_t>();
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
}

nlohmann::json FakeDirectory::requests() const {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port_});
  beast::http::request<beast::http::empty_body> req{beast::http::verb::get, "/__fake/requests", 11};
  req.set(beast::http::field::host, "127.0.0.1");
  beast::http::write(socket, req);
  beast::flat_buffer buffer;
  beast::http::response<beast::http::string_body> res;
  beast::http::read(socket, buffer, res);
  return nlohmann::json::parse(res.body());
}

}  // namespace tavix::testsupport
