#pragma once

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "shared/IDatagramSocketConnection.h"
#include "shared/IPooledPacket.h"

// What the advertiser's socket was asked to send to the group.
struct GroupSends
{
    std::mutex lock;
    std::vector<std::vector<uint8_t>> datagrams;

    std::vector<std::vector<uint8_t>> take()
    {
        std::lock_guard<std::mutex> guard(lock);
        std::vector<std::vector<uint8_t>> out;
        out.swap(datagrams);
        return out;
    }
};

// Stands in for the "MDNS" socket without touching the group: datagrams for
// the group are recorded (or only given back, without a record), unicast
// answers leave through a real socket bound to 127.0.0.1 (or fail without one).
class RecordingMdnsSocket : public IDatagramSocketConnection
{
  public:
    RecordingMdnsSocket(IPacketReceiver* receiver, std::shared_ptr<GroupSends> sends, bool startResult, bool txSocket)
        : IDatagramSocketConnection("MDNS", kModePackets, receiver, 0), _sends(std::move(sends)),
          _startResult(startResult), _wantTxSocket(txSocket)
    {
    }
    ~RecordingMdnsSocket() override { stop(); }

    bool start() override
    {
        if (_wantTxSocket)
        {
            _fd = socket(AF_INET, SOCK_DGRAM, 0);
            sockaddr_in local{};
            local.sin_family = AF_INET;
            inet_pton(AF_INET, "127.0.0.1", &local.sin_addr);
            if (_fd < 0 || bind(_fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0)
                return false;
        }
        return _startResult;
    }
    bool stop() override
    {
        if (_fd >= 0)
            close(_fd);
        _fd = -1;
        return true;
    }
    void sendIfNotEmpty(IPooledPacket* packet) override { send(packet); }
    void send(IPooledPacket* packet) override
    {
        if (_sends)
        {
            std::lock_guard<std::mutex> guard(_sends->lock);
            _sends->datagrams.emplace_back(packet->data(), packet->data() + packet->size());
        }
        packet->release();
    }
    void send(ReferencedBuffer*) override {}
    bool isTxQueueEmpty() override { return true; }
    int getTxSocket() override { return _fd; }

  private:
    std::shared_ptr<GroupSends> _sends;
    bool _startResult;
    bool _wantTxSocket;
    int _fd = -1;
};
