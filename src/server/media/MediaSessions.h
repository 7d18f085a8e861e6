#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

// The media socket's own copy of the sessions: the link each session id
// names and the last counter taken from it. Datagrams are checked against it
// on the thread that reads the socket, before anything is posted to
// "cvMainQ", so that one that cannot be delivered (no such session, a
// replayed or late counter) costs no more than its decryption and never
// takes a place in the main queue.
//
// "cvMainQ" owns the session table and hands each change over by posting it
// here; the reading thread takes what was posted in before its next look-up.
// _lock protects _posted; _sessions and _taking belong to the thread that
// reads the socket (one at a time: a reopened socket's reader starts after
// the old read event was freed, which waits for its callback).
class MediaSessions
{
  public:
    struct Session
    {
        uint64_t linkId = 0;
        // The last counter taken, 0 when none.
        uint32_t lastCounter = 0;
    };

    MediaSessions() = default;
    MediaSessions(const MediaSessions&) = delete;
    MediaSessions& operator=(const MediaSessions&) = delete;

    // "cvMainQ": sessionId names linkId, and the client goes on after
    // lastCounter (what its offer tells it).
    void offer(uint64_t sessionId, uint64_t linkId, uint32_t lastCounter);
    // "cvMainQ": the session is gone.
    void forget(uint64_t sessionId);
    // While no thread reads the socket: every session is gone.
    void clear();

    // The reading thread: the session, null when there is none. Valid until
    // the next call.
    Session* find(uint64_t sessionId);

  private:
    struct Change
    {
        uint64_t sessionId;
        uint64_t linkId; // 0 forgets the session
        uint32_t lastCounter;
    };
    void post(const Change& change);
    void takePosted();

    std::mutex _lock;
    std::vector<Change> _posted;
    // Set with a post, cleared when the reader takes them: the reader's
    // usual cost is one load.
    std::atomic<bool> _hasPosted{false};

    std::vector<Change> _taking;
    std::unordered_map<uint64_t, Session> _sessions;
};
