/*
 * Listens on a loopback TCP port and collects what all clients send into one buffer, in the order
 * it is read. A single background thread runs the loop and alone handles the client sockets; the
 * accessors return copies or counts under mutex_.
 */
#include "socket_listener.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kvtest {

SocketListener::SocketListener()
{
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    // The zeroed address asks for port 0, so the system picks a free one and getsockname tells
    // which. On failure no thread is started.
    if (fd_ < 0 || bind(fd_, (sockaddr *)&addr, sizeof(addr)) || listen(fd_, 8) ||
        getsockname(fd_, (sockaddr *)&addr, &len))
        return;
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Run(); });
}

SocketListener::~SocketListener()
{
    // poll waits 50 ms at most, so the thread soon sees stop_. The listening socket is closed only
    // after the join because Run still uses it.
    stop_ = true;
    if (thread_.joinable())
        thread_.join();
    if (fd_ >= 0)
        close(fd_);
}

std::vector<uint8_t> SocketListener::Received()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return bytes_;
}

size_t SocketListener::Connections()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return accepted_;
}

size_t SocketListener::ClosedConnections()
{
    std::lock_guard<std::mutex> lock(mutex_);
    return closed_;
}

void SocketListener::Run()
{
    std::vector<int> clients;
    std::vector<uint8_t> buffer(65536);
    while (!stop_) {
        std::vector<pollfd> fds = {{fd_, POLLIN, 0}};
        for (int c : clients)
            fds.push_back({c, POLLIN, 0});
        if (poll(fds.data(), fds.size(), 50) <= 0)
            continue;
        if (fds[0].revents & POLLIN) {
            int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                clients.push_back(c);
                std::lock_guard<std::mutex> lock(mutex_);
                accepted_++;
            }
        }
        // Walks `fds`, not `clients`, so erasing a client does not disturb the indexes. A client
        // accepted just above is polled from the next round on.
        for (size_t i = 1; i < fds.size(); i++) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            // A hang-up can arrive with bytes still waiting, so the socket is closed only when
            // read reports the end or a real error.
            ssize_t got = read(fds[i].fd, buffer.data(), buffer.size());
            if (got > 0) {
                std::lock_guard<std::mutex> lock(mutex_);
                bytes_.insert(bytes_.end(), buffer.begin(), buffer.begin() + got);
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                close(fds[i].fd);
                clients.erase(std::find(clients.begin(), clients.end(), fds[i].fd));
                std::lock_guard<std::mutex> lock(mutex_);
                closed_++;
            }
        }
    }
    for (int c : clients)
        close(c);
}

} // namespace kvtest
