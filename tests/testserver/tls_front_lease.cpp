// The test server's side of the TLS front end: one line asked and answered on the control
// connection, which then stays open as long as the TLS port is wanted.
#include "tls_front_lease.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velmora::test_support::detail {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

// "127.0.0.1:PORT", set for the wine test run (cmake/wine-run.in reads the front end's state).
constexpr const char* ADDRESS_VARIABLE = "VELMORA_TLS_FRONT";
// The front end answers at once; the deadline only keeps a wedged one from hanging a test.
constexpr auto ANSWER_DEADLINE = 30s;

std::optional<tcp::endpoint> front_address() {
    const char* value = std::getenv(ADDRESS_VARIABLE);
    if (value == nullptr) return std::nullopt;
    std::string_view text(value);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.remove_suffix(1);
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::uint16_t port = 0;
    const auto digits = text.substr(colon + 1);
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
    if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    boost::system::error_code bad;
    auto address = asio::ip::make_address(std::string(text.substr(0, colon)), bad);
    if (bad) return std::nullopt;
    return tcp::endpoint(address, port);
}

asio::awaitable<void> exchange(tcp::socket& socket, tcp::endpoint at, std::string question, std::string& answer) {
    co_await socket.async_connect(at, asio::use_awaitable);
    co_await asio::async_write(socket, asio::buffer(question), asio::use_awaitable);
    std::string line;
    auto buffer = asio::dynamic_buffer(line);
    const std::size_t n = co_await asio::async_read_until(socket, buffer, '\n', asio::use_awaitable);
    answer = line.substr(0, n - 1);
}

// Connects to the front end and asks one question; empty when anything fails or takes too long.
std::string ask(asio::io_context& ioc, tcp::socket& socket, std::string question) {
    const auto at = front_address();
    if (!at) return {};
    std::string answer;
    auto conversation = exchange(socket, *at, std::move(question), answer);
    asio::co_spawn(ioc, std::move(conversation), [](const std::exception_ptr&) {});
    ioc.run_for(ANSWER_DEADLINE);
    if (!ioc.stopped()) {
        boost::system::error_code ignored;
        socket.close(ignored);
        ioc.run();  // the cancelled operations finish at once
        return {};
    }
    return answer;
}

}  // namespace

TlsFrontLease::TlsFrontLease(std::uint16_t plain_port, Certificate certificate) : control_(ioc_) {
    const char* name = certificate == Certificate::Loopback ? "loopback" : "other-host";
    const std::string answer = ask(ioc_, control_, "front " + std::to_string(plain_port) + " " + name + "\n");
    auto [end, ec] = std::from_chars(answer.data(), answer.data() + answer.size(), tls_port_);
    if (answer.empty() || ec != std::errc{} || end != answer.data() + answer.size() || tls_port_ == 0) {
        throw std::runtime_error(std::string("no TLS front end at ") + ADDRESS_VARIABLE + " (tls_front.py)");
    }
}

TlsFrontLease::~TlsFrontLease() {
    boost::system::error_code ignored;
    control_.shutdown(tcp::socket::shutdown_both, ignored);
    control_.close(ignored);
}

bool TlsFrontLease::available() {
    static const bool answers = [] {
        asio::io_context ioc;
        tcp::socket socket(ioc);
        return ask(ioc, socket, "ping\n") == "pong";
    }();
    return answers;
}

}  // namespace velmora::test_support::detail
