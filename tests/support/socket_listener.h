// A printer on a raw socket for tests that run a printer application: it
// listens on 127.0.0.1 (a port the system picks) and keeps every byte it
// receives, on any connection, in order of arrival.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace kvtest {

class SocketListener {
public:
    SocketListener();
    ~SocketListener();
    SocketListener(const SocketListener &) = delete;
    SocketListener &operator=(const SocketListener &) = delete;

    int Port() const { return port_; } // 0 when it could not listen
    std::vector<uint8_t> Received();
    size_t Connections();        // connections accepted so far
    size_t ClosedConnections();  // of those, the ones the other side has closed

private:
    void Run();

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    std::mutex mutex_;
    std::vector<uint8_t> bytes_;
    size_t accepted_ = 0;
    size_t closed_ = 0;
};

} // namespace kvtest
