/*
 * Uploads report bodies by HTTP POST, either on the caller's thread (postSync) or in the
 * background (postAsync). Both ways pack the request with makeItem and send it with perform.
 * Background uploads share one process-wide AsyncPoster, whose single worker takes items from a
 * bounded queue. The poster's mutex covers the queue, the stop flag and the retriever in use;
 * processPosterLock covers the making and ending of the poster itself. After shutdown, background
 * posts are dropped silently.
 */
#include "server/reports/StatusReportPoster.h"

#include <chrono>
#include <utility>

#include "shared/ILogger.h"
#include "shared/UrlRetriever.h"

namespace StatusReportPoster
{

namespace
{

constexpr int kShutdownPollMs = 20;

// One POST through a retriever the caller made (so that another thread can
// stop it); true on a 2xx answer.
bool perform(UrlRetriever& retriever, const PostItem& item, bool logOutcome, PostResult* result)
{
    // makeItem already fills in a type, but an item given straight to AsyncPoster::post may have
    // none.
    const std::string contentType = item.contentType.empty() ? "application/octet-stream" : item.contentType;
    retriever.setTls(item.upload.tls);
    retriever.setUrl(item.url.c_str());
    retriever.setMethod("POST");
    retriever.setBody(item.body);
    retriever.clearHeaders();
    retriever.addHeader("Content-Type: " + contentType);
    // The key goes into this header and nowhere else: never into a log line.
    if (!item.upload.apiKey.empty())
        retriever.addHeader(std::string(kApiKeyHeader) + ": " + item.upload.apiKey);
    if (item.nextUpdateSecs > 0)
        retriever.addHeader(std::string(kNextUpdateHeader) + ": " + std::to_string(item.nextUpdateSecs));
    retriever.setTimeoutMs(timeoutMsFor(item.upload.timeoutSecs));
    retriever.setBodyReadLimit(kResponseBodyReadLimit);

    const bool fetched = retriever.fetchSync();
    const int status = retriever.getHttpStatus();
    // Both are needed: a completed fetch with status 404 is a failure, and so is a 200 whose fetch
    // did not complete.
    const bool ok = fetched && status >= 200 && status <= 299;
    if (logOutcome && item.logger != nullptr)
    {
        if (ok)
            item.logger->d(item.tag.c_str(), "status upload POST ok (http=%d, bytes=%zu)", status, item.body.size());
        else
            item.logger->w(item.tag.c_str(), "status upload POST failed (http=%d, reason=%s, bytes=%zu)", status,
                           UrlRetriever::getResultName(retriever.getResult()), item.body.size());
    }
    if (result != nullptr)
    {
        result->ok = ok;
        result->httpStatus = status;
    }
    return ok;
}

// Accepts null for contentType and tag. The logger is kept as a bare pointer, so for a background
// upload it must outlive the worker's use of the item, not just the call.
PostItem makeItem(ILogger* logger, const char* tag, const std::string& url, const std::string& body,
                  const char* contentType, const ConfigurationObjects::StatusUploadConfiguration& upload,
                  int32_t nextUpdateSecs)
{
    PostItem item;
    item.url = url;
    item.body = body;
    item.contentType = contentType != nullptr && contentType[0] != '\0' ? contentType : "application/octet-stream";
    item.upload = upload;
    item.nextUpdateSecs = nextUpdateSecs;
    item.logger = logger;
    item.tag = tag != nullptr ? tag : "";
    return item;
}

// Guards the two variables below. It is held only to read or set them, not while posting or
// shutting down.
std::mutex processPosterLock;
// Made by the first upload; shut down (never deleted) by shutdown, so that a
// late post from a thread still running at exit finds it and is dropped.
AsyncPoster* processPoster = nullptr;
bool processPosterShutDown = false;

} // namespace

AsyncPoster::~AsyncPoster()
{
    shutdown();
}

// Keeps at most one waiting item per URL, so a slow server gets the latest report and not a
// backlog. With a and b waiting, a new a takes the old one's place at the front. An upload already
// under way has left the queue, so a new item for its URL waits behind it.
void AsyncPoster::post(PostItem item)
{
    if (item.url.empty())
        return;
    {
        std::lock_guard<std::mutex> guard(_mutex);
        if (_stopping)
            return;
        // Started by the first post, under the lock, so two posting threads cannot start two
        // workers. The stop check above shares that lock: no worker can start once shutdown has
        // set the flag.
        if (!_worker.joinable())
            _worker = std::thread([this]() { run(); });
        bool replaced = false;
        for (PostItem& queued : _queue)
        {
            if (queued.url == item.url)
            {
                queued = std::move(item);
                replaced = true;
                break;
            }
        }
        if (!replaced)
        {
            // When full, the oldest item gives way to the newest.
            while (_queue.size() >= kMaxQueuedUploads)
                _queue.pop_front();
            _queue.push_back(std::move(item));
        }
    }
    _wakeup.notify_one();
}

void AsyncPoster::run()
{
    for (;;)
    {
        PostItem item;
        // Shared with shutdown, whose copy keeps the retriever alive while it calls stop, even if
        // the worker has just finished with it.
        std::shared_ptr<UrlRetriever> retriever;
        {
            std::unique_lock<std::mutex> lock(_mutex);
            _wakeup.wait(lock, [this]() { return _stopping || !_queue.empty(); });
            // Tested before the queue: a stop drops what is still waiting.
            if (_stopping)
                return;
            item = std::move(_queue.front());
            _queue.pop_front();
            retriever = std::make_shared<UrlRetriever>();
            // Published under the same lock that takes the item off the queue. Shutdown therefore
            // finds the upload either in the queue, which it clears, or here, where it can stop
            // it.
            _inFlight = retriever;
        }
        // Runs without the lock, so post does not wait for the network.
        perform(*retriever, item, true, nullptr);
        std::lock_guard<std::mutex> guard(_mutex);
        _inFlight.reset();
    }
}

// Final: _stopping is never cleared, so a poster cannot be used again. Returns after the worker
// has ended, unless called on the worker itself.
void AsyncPoster::shutdown()
{
    {
        std::lock_guard<std::mutex> guard(_mutex);
        _stopping = true;
        _queue.clear();
    }
    _wakeup.notify_all();
    // A stop can come before the fetch has begun, which then starts afresh:
    // stop again until the worker has let go of it.
    for (;;)
    {
        std::shared_ptr<UrlRetriever> inFlight;
        {
            std::lock_guard<std::mutex> guard(_mutex);
            inFlight = _inFlight;
        }
        if (!inFlight)
            break;
        inFlight->stop();
        std::this_thread::sleep_for(std::chrono::milliseconds(kShutdownPollMs));
    }
    // A thread cannot join itself. A later call finds the worker already joined and skips this.
    if (_worker.joinable() && _worker.get_id() != std::this_thread::get_id())
        _worker.join();
}

// Waiting items only, oldest first; the upload under way is not among them.
std::vector<std::string> AsyncPoster::queuedUrls()
{
    std::lock_guard<std::mutex> guard(_mutex);
    std::vector<std::string> urls;
    for (const PostItem& item : _queue)
        urls.push_back(item.url);
    return urls;
}

// Joins with exactly one slash: "up//" and "a.json" give "up/a.json". A base of nothing but
// slashes gives an empty URL, which the post functions take as "nothing to send".
std::string makeUrl(const std::string& base, const char* name)
{
    if (base.empty() || name == nullptr || name[0] == '\0')
        return std::string();
    std::string trimmed = base;
    while (!trimmed.empty() && (trimmed.back() == '/' || trimmed.back() == '\\'))
        trimmed.pop_back();
    if (trimmed.empty())
        return std::string();
    return trimmed + "/" + name;
}

std::string urlForLog(const std::string& url)
{
    const size_t schemeEnd = url.find("://");
    const size_t start = schemeEnd == std::string::npos ? 0 : schemeEnd + 3;
    const size_t at = url.rfind('@');
    if (at == std::string::npos || at < start)
        return url;
    const size_t colon = url.find(':', start);
    if (colon == std::string::npos || colon > at)
        return url;
    return url.substr(0, colon + 1) + "***" + url.substr(at);
}

uint32_t timeoutMsFor(int32_t timeoutSecs)
{
    if (timeoutSecs <= 0)
        return static_cast<uint32_t>(kDefaultTimeoutSecs) * 1000;
    // Capped before multiplying, so a huge configured value cannot overflow the milliseconds.
    return static_cast<uint32_t>(timeoutSecs < kMaxTimeoutSecs ? timeoutSecs : kMaxTimeoutSecs) * 1000;
}

void postAsync(ILogger* logger, const char* tag, const std::string& url, const std::string& body,
               const char* contentType, const ConfigurationObjects::StatusUploadConfiguration& upload,
               int32_t nextUpdateSecs)
{
    if (url.empty())
        return;
    AsyncPoster* poster = nullptr;
    {
        std::lock_guard<std::mutex> guard(processPosterLock);
        if (processPosterShutDown)
            return;
        if (processPoster == nullptr)
            processPoster = new AsyncPoster();
        poster = processPoster;
    }
    // The pointer is used after the lock is released, which works because the poster is never
    // deleted. If shutdown comes in between, post sees _stopping and drops the item.
    poster->post(makeItem(logger, tag, url, body, contentType, upload, nextUpdateSecs));
}

void postJsonAsync(ILogger* logger, const char* tag, const std::string& url, const std::string& body,
                   const ConfigurationObjects::StatusUploadConfiguration& upload, int32_t nextUpdateSecs)
{
    postAsync(logger, tag, url, body, "application/json", upload, nextUpdateSecs);
}

// Blocks the caller until the upload ends or times out. The retriever is local, so shutdown cannot
// cut it short. An empty URL counts as success, with nothing sent; logging needs both a logger and
// a tag.
bool postSync(ILogger* logger, const char* tag, const std::string& url, const std::string& body,
              const char* contentType, const ConfigurationObjects::StatusUploadConfiguration& upload,
              PostResult* result, int32_t nextUpdateSecs)
{
    if (result != nullptr)
        *result = PostResult();
    if (url.empty())
    {
        if (result != nullptr)
            result->ok = true;
        return true;
    }
    UrlRetriever retriever;
    return perform(retriever, makeItem(logger, tag, url, body, contentType, upload, nextUpdateSecs),
                   logger != nullptr && tag != nullptr, result);
}

bool postJsonSync(ILogger* logger, const char* tag, const std::string& url, const std::string& body,
                  const ConfigurationObjects::StatusUploadConfiguration& upload, PostResult* result,
                  int32_t nextUpdateSecs)
{
    return postSync(logger, tag, url, body, "application/json", upload, result, nextUpdateSecs);
}

void shutdown()
{
    AsyncPoster* poster = nullptr;
    {
        std::lock_guard<std::mutex> guard(processPosterLock);
        // Set even when no poster exists yet, so that a later postAsync does not make one.
        processPosterShutDown = true;
        poster = processPoster;
    }
    // Outside the lock, because this waits for the worker; postAsync callers would otherwise be
    // held up just to have their items dropped.
    if (poster != nullptr)
        poster->shutdown();
}

} // namespace StatusReportPoster
