/*
 * Answers HTTP requests inside the test process, so that download code can run over real sockets
 * with responses the test chooses. The constructor opens the listening socket and starts an accept
 * thread, which gives each accepted client a serving thread. That thread reads the request head,
 * counts its path, asks the handler for a Response and sends it. Path counts are shared under a
 * mutex and the load figures as atomics; destruction joins the accept thread first, then the
 * serving threads.
 */
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace tessaril::test {

// A small HTTP/1.1 server on 127.0.0.1 for the image downloads: one thread per connection, one response
// per connection. It counts requests per path and the most requests served at once.
class ImageTestServer {
 public:
  struct Response {
    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // A body sent in chunks of this many bytes, without a Content-Length (0: a plain body).
    std::size_t chunkedTotal = 0;
    std::function<void()> beforeBody;  // runs after the headers were sent
  };
  using Handler = std::function<Response(const std::string& path)>;

  explicit ImageTestServer(Handler handler) : handler_(std::move(handler)) {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int yes = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    // The address was bound with port 0, so the system picked a free port; it is read back here
    // for url().
    socklen_t length = sizeof address;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    acceptor_ = std::thread([this] { acceptLoop(); });
  }
  ~ImageTestServer() {
    stopping_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    // acceptLoop adds to connections_ without a lock, so it must have ended before the next line
    // walks them.
    acceptor_.join();
    for (auto& connection : connections_) connection.join();
    ::close(listener_);
  }

  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // A path never requested gives 0; the lookup adds that zero entry, which leaves totalRequests()
  // unchanged.
  int requests(const std::string& path) {
    std::lock_guard lock(mutex_);
    return counts_[path];
  }
  int totalRequests() {
    std::lock_guard lock(mutex_);
    int total = 0;
    for (const auto& [path, count] : counts_) total += count;
    return total;
  }
  int mostAtOnce() const { return mostAtOnce_; }

 private:
  void acceptLoop() {
    while (!stopping_) {
      pollfd poller{listener_, POLLIN, 0};
      // The 100 ms limit lets the loop look at stopping_ again even when no client comes.
      if (::poll(&poller, 1, 100) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) continue;
      connections_.emplace_back([this, client] { serve(client); });
    }
  }

  static bool sendAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
      // With MSG_NOSIGNAL a client that has gone away makes send fail instead of raising SIGPIPE,
      // which would end the test program.
      const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += std::size_t(n);
    }
    return true;
  }

  void serve(int fd) {
    const int now = ++active_;
    int seen = mostAtOnce_;
    // A failed exchange reloads seen, so the loop ends once the stored peak is at least now.
    while (now > seen && !mostAtOnce_.compare_exchange_weak(seen, now)) {}
    std::string request;
    char buffer[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.append(buffer, std::size_t(n));
    }
    const auto firstSpace = request.find(' ');
    const auto secondSpace = request.find(' ', firstSpace + 1);
    // "GET /a.png HTTP/1.1" has its spaces at 3 and 10, so the path is the 6 characters from 4.
    const std::string path = firstSpace == std::string::npos ? "" : request.substr(firstSpace + 1, secondSpace - firstSpace - 1);
    {
      std::lock_guard lock(mutex_);
      ++counts_[path];
    }
    // Runs on the connection's thread without a lock, so a handler can be called for several
    // requests at the same time.
    const Response response = handler_(path);
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " Status\r\nConnection: close\r\n";
    for (const auto& [name, value] : response.headers) head += name + ": " + value + "\r\n";
    if (response.chunkedTotal) head += "Transfer-Encoding: chunked\r\n\r\n";
    else head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n\r\n";
    bool open = sendAll(fd, head);
    if (open && response.beforeBody) response.beforeBody();
    if (open && response.chunkedTotal) {
      // Whole chunks of 1 MiB go out until chunkedTotal is reached: 1500000 gives two chunks,
      // 2097152 bytes.
      const std::string chunk(1 << 20, 'x');
      char size[32];
      std::snprintf(size, sizeof size, "%zx\r\n", chunk.size());
      for (std::size_t sent = 0; open && sent < response.chunkedTotal; sent += chunk.size())
        open = sendAll(fd, size + chunk + "\r\n");
      if (open) sendAll(fd, "0\r\n\r\n");
    } else if (open) {
      sendAll(fd, response.body);
    }
    // A request is served once its response is sent: the client may open its next connection before this
    // thread sees the old one close, which is not two transfers at once.
    --active_;
    ::shutdown(fd, SHUT_WR);
    // Reads until the client closes its side: closing with unread bytes could reset the connection
    // and lose the end of the response.
    while (::recv(fd, buffer, sizeof buffer, 0) > 0) {}
    ::close(fd);
  }

  Handler handler_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> active_{0};
  std::atomic<int> mostAtOnce_{0};
  std::mutex mutex_;
  std::map<std::string, int> counts_;
  std::thread acceptor_;
  std::vector<std::thread> connections_;
};

}  // namespace tessaril::test
