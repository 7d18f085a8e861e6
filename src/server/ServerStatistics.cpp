/*
 * Zeroes the counters one by one; the plain ones belong to "cvMainQ", so it must run there, while
 * other threads may keep counting.
 */
#include "server/ServerStatistics.h"

void ServerStatistics::reset()
{
    _messagesReceived.store(0, std::memory_order_relaxed);
    _bytesReceived.store(0, std::memory_order_relaxed);
    _healthChecks.store(0, std::memory_order_relaxed);
    _connectionsTotal = 0;
    _connectionsDenied = 0;
    _messagesSent = 0;
    _bytesSent = 0;
    _blobsReceived = 0;
    _blobBytesReceived = 0;
    _blobsSent = 0;
    _blobBytesSent = 0;
}
