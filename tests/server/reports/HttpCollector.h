/*
 * Runs a small HTTP endpoint for tests of code that posts reports. A single thread accepts one
 * connection at a time, reads one request, records it, waits while answers are held, sends the
 * answer and closes the connection. Tests steer it and read its results from their own threads
 * through state under one lock, and one condition variable announces both arrivals and finished
 * answers. Since connections are served one after another, a held answer also keeps later requests
 * unread.
 */
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// An HTTP server on 127.0.0.1 that keeps every request it is sent, byte for
// byte, and answers each with a chosen status. While held, it reads a request
// but keeps its answer back until released (a collector that hangs).
class HttpCollector
{
  public:
    // The head includes the blank line that ends it, so head followed by body gives raw again.
    struct Request
    {
        std::string raw;
        std::string head;
        std::string body;
        std::string path;
    };

    HttpCollector()
    {
        _listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (_listener < 0 || bind(_listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            listen(_listener, 16) != 0)
            abort();
        // The address was bound with port 0, so the kernel chose a free port. It is read back
        // here, which lets several collectors run side by side.
        socklen_t length = sizeof(address);
        getsockname(_listener, reinterpret_cast<sockaddr*>(&address), &length);
        _port = ntohs(address.sin_port);
        if (pipe2(_wake, O_CLOEXEC) != 0)
            abort();
        // Started last, in the constructor's body, because the thread uses the listener, the pipe
        // and the members declared after _thread at once.
        _thread = std::thread([this]() { serve(); });
    }
    // The thread may be waiting in two places, so both are woken: the condition variable ends a
    // held answer and the byte in the pipe ends the poll. The descriptors are closed only after
    // the join, when nothing uses them any more.
    ~HttpCollector()
    {
        {
            std::lock_guard<std::mutex> guard(_lock);
            _stopping = true;
            _held = false;
        }
        _changed.notify_all();
        if (write(_wake[1], "x", 1) != 1)
            abort();
        _thread.join();
        close(_listener);
        close(_wake[0]);
        close(_wake[1]);
    }
    HttpCollector(const HttpCollector&) = delete;
    HttpCollector& operator=(const HttpCollector&) = delete;

    int port() const { return _port; }
    std::string baseUrl() const { return "http://127.0.0.1:" + std::to_string(_port); }

    void setStatus(int status)
    {
        // The status is read once the hold is over, so a change made while an answer is held back
        // still applies to that answer.
        std::lock_guard<std::mutex> guard(_lock);
        _status = status;
    }
    // Answers with a body of this many bytes ("okok..."; "ok" by default),
    // announced by Content-Length and sent until it is all sent or the
    // poster has gone.
    void setBodyBytes(size_t bytes)
    {
        std::lock_guard<std::mutex> guard(_lock);
        _bodyBytes = bytes;
    }
    // Waits (bounded) until count answers ended; true when they did.
    bool waitForAnswers(size_t count, int timeoutMs = 20000)
    {
        // Answers that were cut short count too, since an entry is added however many bytes were
        // sent.
        std::unique_lock<std::mutex> lock(_lock);
        return _changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [&]() { return _bodyBytesSent.size() >= count; });
    }
    // Body bytes the kernel took of each answer.
    std::vector<size_t> bodyBytesSent()
    {
        std::lock_guard<std::mutex> guard(_lock);
        return _bodyBytesSent;
    }
    void hold()
    {
        std::lock_guard<std::mutex> guard(_lock);
        _held = true;
    }
    void release()
    {
        {
            std::lock_guard<std::mutex> guard(_lock);
            _held = false;
        }
        _changed.notify_all();
    }

    // Waits (bounded) until count requests arrived; true when they did.
    bool waitForRequests(size_t count, int timeoutMs = 20000)
    {
        std::unique_lock<std::mutex> lock(_lock);
        return _changed.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                 [&]() { return _requests.size() >= count; });
    }
    // Waits (bounded) until done holds for the requests so far; done runs
    // under the collector's lock.
    bool waitUntil(const std::function<bool(const std::vector<Request>&)>& done, int timeoutMs = 20000)
    {
        std::unique_lock<std::mutex> lock(_lock);
        return _changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&]() { return done(_requests); });
    }
    std::vector<Request> requests()
    {
        std::lock_guard<std::mutex> guard(_lock);
        return _requests;
    }

  private:
    void serve()
    {
        for (;;)
        {
            pollfd fds[2] = {{_listener, POLLIN, 0}, {_wake[0], POLLIN, 0}};
            // A failed poll, for instance one interrupted by a signal, is simply tried again.
            if (poll(fds, 2, -1) < 0)
                continue;
            // Checked before the listener, so a pending connection does not delay the shutdown.
            if (fds[1].revents != 0)
                return;
            const int client = accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client >= 0)
            {
                answer(client);
                close(client);
            }
        }
    }

    void answer(int client)
    {
        Request request;
        // A connection that ends before its request is complete is neither recorded nor answered.
        if (!readRequest(client, request))
            return;
        int status;
        size_t bodyBytes;
        {
            std::unique_lock<std::mutex> lock(_lock);
            // Recorded and announced before the hold, so waitForRequests can return while the
            // poster is still waiting for its answer. The wait below gives up the lock, which lets
            // tests read and change the state meanwhile.
            _requests.push_back(request);
            _changed.notify_all();
            _changed.wait(lock, [this]() { return !_held || _stopping; });
            status = _status;
            bodyBytes = _bodyBytes;
        }
        // A small send buffer: what the kernel takes is close to what the
        // poster reads.
        int sendBuffer = 16 * 1024;
        setsockopt(client, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof(sendBuffer));
        const std::string head = "HTTP/1.1 " + std::to_string(status) +
                                 " Answer\r\nContent-Length: " + std::to_string(bodyBytes) +
                                 "\r\nConnection: close\r\n\r\n";
        size_t sent = 0;
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
        // end the test process.
        if (send(client, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size()))
        {
            std::string chunk;
            while (chunk.size() < 64 * 1024)
                chunk += "ok";
            while (sent < bodyBytes)
            {
                // The last piece is cut to the bytes that remain, so the body matches the
                // announced length exactly: 70000 bytes go out as at most 65536 and then the rest.
                const size_t want = std::min(chunk.size(), bodyBytes - sent);
                const ssize_t n = send(client, chunk.data(), want, MSG_NOSIGNAL);
                if (n <= 0)
                    break;
                sent += static_cast<size_t>(n);
            }
        }
        std::lock_guard<std::mutex> guard(_lock);
        _bodyBytesSent.push_back(sent);
        _changed.notify_all();
    }

    static bool readRequest(int client, Request& request)
    {
        char buffer[4096];
        size_t headEnd = std::string::npos;
        size_t wanted = 0;
        for (int reads = 0; reads < 10000; ++reads)
        {
            // Complete once the body has arrived as well: with a head of 100 bytes and a
            // Content-Length of 20 it reads on until raw holds 120 bytes.
            if (headEnd != std::string::npos && request.raw.size() >= headEnd + wanted)
                break;
            const ssize_t n = recv(client, buffer, sizeof(buffer), 0);
            if (n <= 0)
                return false;
            request.raw.append(buffer, static_cast<size_t>(n));
            // Searches everything received so far, because the blank line may be split between two
            // reads.
            if (headEnd == std::string::npos && (headEnd = request.raw.find("\r\n\r\n")) != std::string::npos)
            {
                headEnd += 4;
                const size_t at = request.raw.find("Content-Length: ");
                // The position must lie within the head, so the same words inside a body are not
                // taken for the header. 16 is the length of the searched text; without the header
                // the wanted length stays 0.
                if (at != std::string::npos && at < headEnd)
                    wanted = strtoul(request.raw.c_str() + at + 16, nullptr, 10);
            }
        }
        request.head = request.raw.substr(0, headEnd);
        request.body = request.raw.substr(headEnd);
        const size_t space = request.raw.find(' ');
        // The path lies between the first two spaces: in "POST /a HTTP/1.1" they are at 4 and 7,
        // so 7 - 4 - 1 = 2 characters are taken from position 5.
        request.path = request.raw.substr(space + 1, request.raw.find(' ', space + 1) - space - 1);
        return true;
    }

    int _listener = -1;
    int _wake[2] = {-1, -1};
    int _port = 0;
    std::thread _thread;
    // _lock protects the following state.
    std::mutex _lock;
    std::condition_variable _changed;
    int _status = 200;
    size_t _bodyBytes = 2;
    // One entry for each answer in the order they ended, with 0 when not even the head could be
    // sent whole.
    std::vector<size_t> _bodyBytesSent;
    bool _held = false;
    bool _stopping = false;
    std::vector<Request> _requests;
};
