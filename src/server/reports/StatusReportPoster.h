#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "config/TlsSettings.h"

class ILogger;
class UrlRetriever;

// Uploads of the periodic reports by HTTP(S) POST, without making the caller
// wait for the network: one process-wide queue of at most 32 uploads, one per
// address, sent one at a time by one worker thread.
namespace StatusReportPoster
{

// Pending uploads at most; the oldest goes first when a new address arrives.
constexpr size_t kMaxQueuedUploads = 32;
// Request time-out when none (or a negative one) is configured, and the most
// a configured one may be.
constexpr int32_t kDefaultTimeoutSecs = 3;
constexpr int32_t kMaxTimeoutSecs = 30;
// Bytes of a collector's response body read at most: only the status line
// counts, and a collector must not make every upload read what it sends.
constexpr uint64_t kResponseBodyReadLimit = 1024;
constexpr const char* kApiKeyHeader = "X-Ostrel-Api-Key";
constexpr const char* kNextUpdateHeader = "X-Ostrel-Next-Update";

struct PostResult
{
    bool ok = false;
    int32_t httpStatus = 0;
};

// One pending upload, owning copies of everything it sends.
struct PostItem
{
    std::string url;
    std::string body;
    std::string contentType;
    ConfigurationObjects::StatusUploadConfiguration upload;
    int32_t nextUpdateSecs = 0;
    ILogger* logger = nullptr; // not owned; null logs nothing
    std::string tag;
};

// The queue and its worker. The process has one (see postAsync); tests make
// their own.
//
// _mutex protects the queue, the stopping flag, the worker handle and the
// upload in flight; the network exchange runs without it.
class AsyncPoster
{
  public:
    AsyncPoster() = default;
    // Shuts down.
    ~AsyncPoster();
    AsyncPoster(const AsyncPoster&) = delete;
    AsyncPoster& operator=(const AsyncPoster&) = delete;

    // Queues item (url not empty), replacing a queued one of the same url in
    // its place; starts the worker on first use. Dropped once shut down.
    void post(PostItem item);
    // Drops every queued upload, stops the one in flight, joins the worker.
    // Later posts are dropped. Safe to call more than once.
    void shutdown();
    // The queued (not in flight) urls, front first.
    std::vector<std::string> queuedUrls();

  private:
    void run();

    std::mutex _mutex;
    std::condition_variable _wakeup;
    std::thread _worker;
    bool _stopping = false;
    std::deque<PostItem> _queue;
    std::shared_ptr<UrlRetriever> _inFlight;
};

// Empty when base or name is empty; else base without trailing '/' and '\',
// then "/" and name (empty when nothing of base is left).
std::string makeUrl(const std::string& base, const char* name);

// url as it may be logged: a password in it (between the first ':' after the
// scheme and the last '@') replaced by "***". Errs towards hiding more, since
// the text may be no valid address at all.
std::string urlForLog(const std::string& url);

// Queues one upload on the process's poster; an empty url is ignored.
void postAsync(ILogger* logger, const char* tag, const std::string& url, const std::string& body,
               const char* contentType, const ConfigurationObjects::StatusUploadConfiguration& upload,
               int32_t nextUpdateSecs);
void postJsonAsync(ILogger* logger, const char* tag, const std::string& url, const std::string& body,
                   const ConfigurationObjects::StatusUploadConfiguration& upload, int32_t nextUpdateSecs);

// The same request in the calling thread; true on a 2xx answer. An empty url
// succeeds at once without a request.
bool postSync(ILogger* logger, const char* tag, const std::string& url, const std::string& body,
              const char* contentType, const ConfigurationObjects::StatusUploadConfiguration& upload,
              PostResult* result, int32_t nextUpdateSecs);
bool postJsonSync(ILogger* logger, const char* tag, const std::string& url, const std::string& body,
                  const ConfigurationObjects::StatusUploadConfiguration& upload, PostResult* result,
                  int32_t nextUpdateSecs);

// Shuts the process's poster down, before the logger and the other process
// globals go: no upload outlives them. Nothing is posted afterwards.
void shutdown();

// The request time-out in milliseconds for a configured value in seconds.
uint32_t timeoutMsFor(int32_t timeoutSecs);

} // namespace StatusReportPoster
