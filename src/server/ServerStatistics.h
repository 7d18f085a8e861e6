#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// The server's traffic and connection counters, counted here and nowhere
// else: what the status report and the show commands publish.
//
// Received messages and bytes and health checks are counted on the i/o and
// responder threads and are atomic (relaxed order is enough); every other
// counter is written only on "cvMainQ". All are zero after construction.
class ServerStatistics
{
  public:
    ServerStatistics() = default;
    ServerStatistics(const ServerStatistics&) = delete;
    ServerStatistics& operator=(const ServerStatistics&) = delete;

    // Any thread.
    void countReceived(uint64_t bytes)
    {
        _messagesReceived.fetch_add(1, std::memory_order_relaxed);
        _bytesReceived.fetch_add(bytes, std::memory_order_relaxed);
    }
    void countHealthCheck() { _healthChecks.fetch_add(1, std::memory_order_relaxed); }

    // On "cvMainQ".
    void countAdmitted() { ++_connectionsTotal; }
    void countDenied() { ++_connectionsDenied; }
    // One message the server itself sent; a send that wrote nothing (0
    // bytes) is no message.
    void countSent(size_t bytes)
    {
        if (bytes == 0)
            return;
        ++_messagesSent;
        _bytesSent += bytes;
    }
    void countStreamMessageReceived(size_t bytes)
    {
        ++_blobsReceived;
        _blobBytesReceived += bytes;
    }
    // copies fanned-out copies of one stream message of frameBytes bytes.
    void countStreamCopies(uint64_t copies, size_t frameBytes)
    {
        _messagesSent += copies;
        _blobsSent += copies;
        _bytesSent += copies * frameBytes;
        _blobBytesSent += copies * frameBytes;
    }

    void reset();

    uint64_t connectionsTotal() const { return _connectionsTotal; }
    uint64_t connectionsDenied() const { return _connectionsDenied; }
    uint64_t messagesReceived() const { return _messagesReceived.load(std::memory_order_relaxed); }
    uint64_t bytesReceived() const { return _bytesReceived.load(std::memory_order_relaxed); }
    uint64_t messagesSent() const { return _messagesSent; }
    uint64_t bytesSent() const { return _bytesSent; }
    uint64_t blobsReceived() const { return _blobsReceived; }
    uint64_t blobBytesReceived() const { return _blobBytesReceived; }
    uint64_t blobsSent() const { return _blobsSent; }
    uint64_t blobBytesSent() const { return _blobBytesSent; }
    uint64_t healthChecks() const { return _healthChecks.load(std::memory_order_relaxed); }

  private:
    // Written off "cvMainQ".
    std::atomic<uint64_t> _messagesReceived{0};
    std::atomic<uint64_t> _bytesReceived{0};
    std::atomic<uint64_t> _healthChecks{0};

    // Owned by "cvMainQ".
    uint64_t _connectionsTotal = 0;
    uint64_t _connectionsDenied = 0;
    uint64_t _messagesSent = 0;
    uint64_t _bytesSent = 0;
    uint64_t _blobsReceived = 0;
    uint64_t _blobBytesReceived = 0;
    uint64_t _blobsSent = 0;
    uint64_t _blobBytesSent = 0;
};
