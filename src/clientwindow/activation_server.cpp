#include "clientwindow/activation_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core/basic_stream.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <deque>
#include <limits>
#include <mutex>
#include <thread>

#include "base/files.h"
#include "base/net.h"

namespace kestil::clientwindow {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

class Connection;

}  // namespace

struct ActivationServer::Impl {
  ActivationLimits limits;
  Admit admit;
  Handle handle;
  net::io_context io{1};
  tcp::acceptor acceptor{io};
  net::steady_timer pause{io};
  // Connections still before their admission, oldest first.
  std::deque<std::weak_ptr<Connection>> waiting;
  std::thread worker;
  std::once_flag stopped;

  void accept();
  void makeRoom();
};

namespace {

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(ActivationServer::Impl& server, tcp::socket socket)
      : server_(server), stream_(std::move(socket)), started_(Clock::now()) {}

  bool admitted() const { return admitted_; }

  // Drops the connection at once: its pending read ends with an error.
  void drop() {
    beast::error_code ec;
    stream_.socket().close(ec);
  }

  void start() {
    parser_.header_limit(server_.limits.headerBytes);
    // Beast weighs a Content-Length against the body limit before it counts
    // the header as read; the limit is set once the header has been judged.
    // (An empty limit would not do: Boost 1.74 counts every length as over it.)
    parser_.body_limit(std::numeric_limits<std::uint64_t>::max());
    // One deadline for the whole header, however the bytes trickle in.
    stream_.expires_at(started_ + server_.limits.header);
    http::async_read_header(stream_, buffer_, parser_,
                            [self = shared_from_this()](beast::error_code ec, size_t) { self->onHeader(ec); });
  }

 private:
  void onHeader(beast::error_code ec) {
    if (ec == http::error::header_limit) return reply({431, "Request Header Fields Too Large"});
    if (ec) return drop();
    // A Content-Length over the limit: the header itself is complete and
    // decides first.
    const auto declared = parser_.content_length();
    const bool tooLarge = declared && *declared > server_.limits.bodyBytes;
    const auto& req = parser_.get();
    ActivationHead head;
    head.method = std::string(req.method_string());
    const std::string target(req.target());
    head.path = target.substr(0, target.find('?'));
    head.hasOrigin = req.find(http::field::origin) != req.end();
    if (auto it = req.find(http::field::authorization); it != req.end()) head.authorization = std::string(it->value());
    if (auto refused = server_.admit(head)) return reply(*refused);
    admitted_ = true;
    if (tooLarge) return reply(server_.handle(std::nullopt));
    parser_.body_limit(server_.limits.bodyBytes);
    stream_.expires_at(started_ + server_.limits.request);
    if (auto it = req.find(http::field::expect); it != req.end() && beast::iequals(it->value(), "100-continue")) {
      continue_.version(11);
      continue_.result(http::status::continue_);
      http::async_write(stream_, continue_, [self = shared_from_this()](beast::error_code ec, size_t) {
        if (ec) return self->drop();
        self->readBody();
      });
      return;
    }
    readBody();
  }

  void readBody() {
    http::async_read(stream_, buffer_, parser_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec == http::error::body_limit) return self->reply(self->server_.handle(std::nullopt));
      if (ec) return self->drop();
      self->reply(self->server_.handle(std::string_view(self->parser_.get().body())));
    });
  }

  void reply(const ActivationReply& answer) {
    res_.version(11);
    res_.result(static_cast<unsigned>(answer.status));
    res_.set(http::field::cache_control, "no-store");
    if (!answer.text.empty()) res_.set(http::field::content_type, "text/plain; charset=utf-8");
    res_.body() = answer.text;
    res_.keep_alive(false);
    res_.prepare_payload();
    stream_.expires_after(server_.limits.write);
    http::async_write(stream_, res_, [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->drop();
      self->linger();
    });
  }

  // The answer is out; what the client still sends is read and thrown away
  // (within the write limit), so that closing with unread bytes does not
  // reset the connection before the client has read the answer.
  void linger() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.async_read_some(net::buffer(scrap_), [self = shared_from_this()](beast::error_code ec, size_t) {
      if (ec) return self->drop();
      self->linger();
    });
  }

  ActivationServer::Impl& server_;
  beast::tcp_stream stream_;
  const Clock::time_point started_;
  beast::flat_buffer buffer_;
  http::request_parser<http::string_body> parser_;
  http::response<http::empty_body> continue_;
  http::response<http::string_body> res_;
  char scrap_[4096];
  bool admitted_ = false;
};

}  // namespace

void ActivationServer::Impl::makeRoom() {
  std::erase_if(waiting, [](const std::weak_ptr<Connection>& w) {
    auto c = w.lock();
    return !c || c->admitted();
  });
  while (waiting.size() >= limits.unadmitted) {
    if (auto oldest = waiting.front().lock()) oldest->drop();
    waiting.pop_front();
  }
}

void ActivationServer::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors, most likely: try again shortly rather than spin.
      pause.expires_after(std::chrono::milliseconds(50));
      pause.async_wait([this](beast::error_code waited) {
        if (!waited) accept();
      });
      return;
    }
    // A child the window starts (setup, the preview helper) must not keep
    // a hand-over connection open.
    base::net::keepFromChildren(socket.native_handle());
    makeRoom();
    auto c = std::make_shared<Connection>(*this, std::move(socket));
    waiting.push_back(c);
    c->start();
    accept();
  });
}

ActivationServer::ActivationServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ActivationServer::~ActivationServer() { stop(); }

int ActivationServer::port() const {
  beast::error_code ec;
  return impl_->acceptor.local_endpoint(ec).port();
}

void ActivationServer::start() {
  impl_->accept();
  impl_->worker = std::thread([this] { impl_->io.run(); });
}

void ActivationServer::stop() {
  std::call_once(impl_->stopped, [this] {
    impl_->io.stop();
    if (impl_->worker.joinable()) impl_->worker.join();
  });
}

base::Result<std::unique_ptr<ActivationServer>> listenForActivations(ActivationLimits limits, ActivationServer::Admit admit,
                                                                     ActivationServer::Handle handle) {
  auto impl = std::make_unique<ActivationServer::Impl>();
  impl->limits = limits;
  impl->admit = std::move(admit);
  impl->handle = std::move(handle);
  beast::error_code ec;
  const tcp::endpoint loopback(net::ip::address_v4::loopback(), 0);
  impl->acceptor.open(loopback.protocol(), ec);
  if (!ec) base::net::keepFromChildren(impl->acceptor.native_handle());
  if (!ec) impl->acceptor.bind(loopback, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return base::fail(base::systemError("listen", "127.0.0.1:0", ec.value()));
  return std::make_unique<ActivationServer>(std::move(impl));
}

}  // namespace kestil::clientwindow
