/*
 * Link callbacks copy what they are given into vectors and counters under one mutex, and the
 * stream-forwarding and named-event callbacks then wake the threads waiting on _changed. The
 * test's thread sleeps in waitFor or its event variants, whose conditions are tested under that
 * same mutex, or reads the records through locking accessors. Callbacks with nothing to record
 * give fixed answers, and those handed an inbound message delete it. Registration tickets can be
 * kept back and let go later in one step.
 */
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "config/TransportSettings.h"
#include "server/links/IConnectionOwner.h"
#include "server/links/LinkOutbox.h"
#include "server/wire/InboundMessage.h"
#include "server/wire/WireFrame.h"
#include "shared/BufferPool.h"
#include "shared/ReferencedBuffer.h"

// Stands in for the server behind links: records what the links report, on
// whichever thread they report it.
class FakeConnectionOwner : public IConnectionOwner
{
  public:
    struct Received
    {
        uint64_t id;
        std::vector<uint8_t> frame; // header in host order, as handed over
        bool fromPeer;
    };

    BufferPool pool;
    ConfigurationObjects::TcpNetworkTxOptions txOptions;
    // The answer of onForwardStreamMessage.
    bool forwardResult = true;

    BufferPool* getBufferPool() override { return &pool; }
    void countReceivedMessage(uint64_t bytes) override
    {
        std::lock_guard<std::mutex> guard(_lock);
        ++messagesReceived;
        bytesReceived += bytes;
    }
    const ConfigurationObjects::TcpNetworkTxOptions& getTcpTxOptions() override { return txOptions; }
    evdns_base* getDnsBase(event_base*) override { return nullptr; }
    // The outboxes of the test's loops; links of any other base write from
    // the caller's thread.
    std::vector<LinkOutbox*> outboxes;
    LinkOutbox* getLinkOutbox(event_base* base) override
    {
        // The list is walked without _lock, so it must be complete before links on other threads
        // can ask for an outbox.
        for (LinkOutbox* outbox : outboxes)
        {
            if (outbox->base() == base)
                return outbox;
        }
        return nullptr;
    }
    // Not owned: whatever a test points this at must outlive the links that use it.
    const QuicTlsSettings* quicClientSettings = nullptr;
    const QuicTlsSettings* getQuicClientSettings() override { return quicClientSettings; }
    int getStreamIdPrivacyType() override { return 0; }
    void updateUdpFanOut(IConnection*) override {}

    // The strings passed to note() here are the keys that waitForEvent and eventCount compare
    // exactly; a misspelt name in a test simply waits until its timeout.
    void onOutboundPeerConnectionEstablished(uint64_t id) override { note("outboundEstablished", id); }
    void onOutboundPeerConnectionLost(uint64_t id) override { note("outboundLost", id); }
    void onInboundPeerConnectionEstablished(uint64_t id) override { note("inboundEstablished", id); }
    void onInboundPeerConnectionLost(uint64_t id) override { note("inboundLost", id); }
    void onConnectionClosed(uint64_t id) override { note("closed", id); }

    bool onForwardStreamMessage(ForwardingSource, uint64_t id, ReferencedBuffer* frame, bool fromPeer, bool,
                                DomainId) override
    {
        const SmartBuffer<unsigned char>& bytes = frame->payload();
        {
            std::lock_guard<std::mutex> guard(_lock);
            // Copied before the release below, since bytes refers into the frame and must not be
            // read once this reference is given up.
            received.push_back({id, std::vector<uint8_t>(bytes.data(), bytes.data() + bytes.size()), fromPeer});
        }
        frame->release();
        _changed.notify_all();
        // A false answer does not undo anything: the message is already in received and the frame
        // already released.
        return forwardResult;
    }
    void onRequestSendToWebSocket(uint64_t id, ReferencedBuffer* frame) override
    {
        const SmartBuffer<unsigned char>& bytes = frame->payload();
        std::lock_guard<std::mutex> guard(_lock);
        webSocketSends.push_back({id, std::vector<uint8_t>(bytes.data(), bytes.data() + bytes.size()), false});
    }

    // Registrations are counted as events; while holdRequests is set their
    // tickets are kept, as if "cvMainQ" had not answered them yet.
    bool holdRequests = false;
    bool onRegisterStream(uint64_t id, uint32_t, const RegisterStreamRequest&, RequestTicket ticket) override
    {
        {
            std::lock_guard<std::mutex> guard(_lock);
            if (holdRequests)
                heldTickets.push_back(std::move(ticket));
        }
        // Answered before it is seen, unless held.
        ticket = RequestTicket();
        // Noted whether or not the ticket was held, and after it was stored, so a test that has
        // seen this event under holdRequests finds the ticket in heldTickets.
        note("registerStream", id);
        return true;
    }
    // Answers every held request at once.
    void answerHeldRequests()
    {
        // Declared outside the locked block so the tickets are destroyed, and thereby answered,
        // after _lock is free; an answer that called back into this object would otherwise block
        // on it.
        std::vector<RequestTicket> answered;
        {
            std::lock_guard<std::mutex> guard(_lock);
            // Cleared under the same lock as the swap: a registration racing with this call is
            // either swapped out here or answered at once, never left behind in heldTickets.
            holdRequests = false;
            answered.swap(heldTickets);
        }
    }
    bool onUnregisterStream(uint64_t, uint32_t, uint16_t, RequestTicket) override { return true; }
    bool onRoundtrip(uint64_t, uint32_t, uint64_t, uint64_t, RequestTicket) override { return true; }
    // Where round-trip answers go, when a test wires them somewhere.
    std::function<void(uint64_t id, uint32_t rtMs, uint32_t rating)> roundtripResponses;
    bool onRoundtripResponse(uint64_t id, uint32_t rtMs, uint32_t rating) override
    {
        // Calling an empty std::function would throw. The handler runs without _lock, so it may
        // use the locking accessors.
        if (roundtripResponses)
            roundtripResponses(id, rtMs, rating);
        return true;
    }
    void onPeerHello(uint64_t, uint32_t, const std::string&, const std::string&, const std::string&, DomainId) override
    {
    }
    void onPeerHelloResponse(uint64_t, uint32_t, const std::string&, const std::string&, const std::string&,
                             DomainId) override
    {
    }
    void onPeerSubscriptionRequest(uint64_t, ProtocolUtils::InboundMessage* message, RequestTicket) override
    {
        // Ownership of the message comes with the call, here and in the handlers below that take
        // one.
        delete message;
    }
    void onPeerUnsubscriptionRequest(uint64_t, ProtocolUtils::InboundMessage* message, RequestTicket) override
    {
        delete message;
    }
    void onPeerBlockStreamsRequest(uint64_t, ProtocolUtils::InboundMessage* message, RequestTicket) override
    {
        delete message;
    }
    void onPeerUnblockStreamsRequest(uint64_t, ProtocolUtils::InboundMessage* message, RequestTicket) override
    {
        delete message;
    }
    void sendServerMediaStreamingInfo(uint64_t) override {}
    bool onPeerLoopDetectionCheck(uint64_t, ProtocolUtils::InboundMessage* message, RequestTicket) override
    {
        delete message;
        return true;
    }
    bool onApiMessage(uint64_t, ProtocolUtils::InboundMessage* message) override
    {
        delete message;
        return true;
    }

    // Waits (bounded) until pred holds under the lock.
    bool waitFor(const std::function<bool()>& pred, int timeoutMs = 20000)
    {
        std::unique_lock<std::mutex> guard(_lock);
        // pred runs with _lock held, so it must read the fields or use receivedFromLocked; calling
        // receivedFrom or eventCount would lock the same non-recursive mutex twice. It is tested
        // on entry, at each wake-up and once more at the timeout, and that last result is
        // returned.
        return _changed.wait_for(guard, std::chrono::milliseconds(timeoutMs), pred);
    }
    bool waitForEvent(const std::string& name, uint64_t id, int timeoutMs = 20000)
    {
        return waitFor([&] { return countLocked(name, id) > 0; }, timeoutMs);
    }
    bool waitForEventCount(const std::string& name, uint64_t id, int count, int timeoutMs = 20000)
    {
        // An exact match, not a minimum: with two such events already recorded, waiting for a
        // count of 1 lasts the full timeout and returns false, while a count of 0 succeeds at once
        // if none has come.
        return waitFor([&] { return countLocked(name, id) == count; }, timeoutMs);
    }
    int eventCount(const std::string& name, uint64_t id)
    {
        std::lock_guard<std::mutex> guard(_lock);
        return countLocked(name, id);
    }
    size_t receivedFrom(uint64_t id)
    {
        std::lock_guard<std::mutex> guard(_lock);
        return receivedFromLocked(id);
    }
    // The caller must hold _lock; meant for use inside a waitFor predicate.
    size_t receivedFromLocked(uint64_t id)
    {
        size_t n = 0;
        for (const Received& r : received)
            n += r.id == id ? 1 : 0;
        return n;
    }
    std::vector<Received> receivedCopy()
    {
        // A whole copy, because links may still append to received and move its storage while the
        // test walks the result.
        std::lock_guard<std::mutex> guard(_lock);
        return received;
    }

    // _lock protects the following state.
    std::mutex _lock;
    std::vector<Received> received;
    std::vector<Received> webSocketSends;
    std::vector<std::pair<std::string, uint64_t>> events;
    std::vector<RequestTicket> heldTickets;
    uint64_t messagesReceived = 0;
    uint64_t bytesReceived = 0;

  private:
    void note(const char* name, uint64_t id)
    {
        {
            std::lock_guard<std::mutex> guard(_lock);
            events.emplace_back(name, id);
        }
        // Wakes all waiters, since each may have a different condition, and does so after
        // unlocking so they can take _lock straight away.
        _changed.notify_all();
    }
    // The caller must hold _lock. Both name and id must match: after closed 7, closed 7 and closed
    // 8, the count for closed and 7 is 2.
    int countLocked(const std::string& name, uint64_t id)
    {
        int n = 0;
        for (const auto& e : events)
            n += e.first == name && e.second == id ? 1 : 0;
        return n;
    }
    std::condition_variable _changed;
};
