#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "server/IEventBaseSource.h"
#include "server/links/LinkOutbox.h"

struct event;
struct event_base;

// The server's i/o event loops: one libevent base and one thread "iod-%p" per
// record, and the SIGHUP event on the first base. Users take a base with
// getLeastLoadedEventBase; counts never go down, so assignments spread over
// the loops by their totals. Each base has its LinkOutbox, through which
// other threads hand frames to the links the loop serves.
//
// _lock protects the records and their user counts. start and the two stop
// halves run on the owner's thread ("main"); getLeastLoadedEventBase may be
// called from any thread while the loops exist.
class IoEventLoops : public IEventBaseSource
{
  public:
    IoEventLoops() = default;
    ~IoEventLoops() override;
    IoEventLoops(const IoEventLoops&) = delete;
    IoEventLoops& operator=(const IoEventLoops&) = delete;

    // Makes count bases (at least one) and starts their threads; nothing when
    // they already exist. A base that cannot be made ends the process.
    void start(int count);
    // Sends libevent's own messages through the logger; start does it.
    static void routeLibraryLogging();

    // Asks every loop to exit and joins the threads. The bases stay, so that
    // events still bound to them can be freed before freeBases.
    void exitAndJoin();
    // Frees the SIGHUP event and every base. Anything bound to a base must be
    // freed first.
    void freeBases();

    // Null when the loops do not exist.
    event_base* getLeastLoadedEventBase() override;

    // The outbox of base; null for a base that is not one of the loops'.
    LinkOutbox* outboxFor(event_base* base);

    size_t size();
    // The base of a record, for the owner's own bookkeeping and for tests.
    event_base* baseAt(size_t index);
    int userCountAt(size_t index);

  private:
    struct Record
    {
        size_t index = 0;
        event_base* base = nullptr;
        std::unique_ptr<LinkOutbox> outbox;
        int users = 0;
        std::thread thread;
    };

    static void ioEventLoopThread(event_base* base);
    static void signal_cb(int fd, short what, void* arg);

    std::mutex _lock;
    std::vector<std::unique_ptr<Record>> _records;
    event* _sighupEvent = nullptr; // on the first base; the others own none
};
