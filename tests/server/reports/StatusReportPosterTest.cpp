#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "server/reports/HttpCollector.h"
#include "server/reports/StatusReportPoster.h"
#include "shared/RecordingLogger.h"

namespace
{

using namespace StatusReportPoster;

PostItem item(const std::string& url, const std::string& body, const std::string& key = "")
{
    PostItem post;
    post.url = url;
    post.body = body;
    post.contentType = "application/json";
    post.upload.apiKey = key;
    post.upload.timeoutSecs = 20;
    post.nextUpdateSecs = 60;
    post.logger = globalLogger;
    post.tag = "Corvane";
    return post;
}

TEST(StatusReportPoster, UrlsAndTimeouts)
{
    const struct
    {
        const char* base;
        const char* name;
        const char* url;
    } urls[] = {
        {"https://collector.example/api", "cv", "https://collector.example/api/cv"},
        {"https://collector.example/api/\\/\\", "cv-routes", "https://collector.example/api/cv-routes"},
        {"/\\//", "cv", ""},
        {"", "cv", ""},
        {"https://collector.example", "", ""},
        {"https://collector.example", nullptr, ""},
    };
    for (const auto& c : urls)
        EXPECT_EQ(c.url, makeUrl(c.base, c.name)) << c.base;

    const struct
    {
        int32_t secs;
        uint32_t ms;
    } timeouts[] = {{0, 3000}, {-5, 3000}, {10, 10000}, {30, 30000}, {45, 30000}};
    for (const auto& c : timeouts)
        EXPECT_EQ(c.ms, timeoutMsFor(c.secs)) << c.secs;
}

// What the log may show of an address: never its password, even when the
// address is no valid one.
TEST(StatusReportPoster, UrlForLogHidesThePassword)
{
    const struct
    {
        const char* url;
        const char* shown;
    } urls[] = {
        {"http://user:pa55word@collector.example/api", "http://user:***@collector.example/api"},
        {"http://user:pa55word@", "http://user:***@"},
        {"https://user:pa:ss@wo@rd@collector.example:8443/", "https://user:***@collector.example:8443/"},
        {"http://user:pa/ss@collector.example", "http://user:***@collector.example"},
        {"user:pa55word@collector.example", "user:***@collector.example"},
        {"https://user@collector.example:8443/api", "https://user@collector.example:8443/api"},
        {"https://collector.example:8443/api", "https://collector.example:8443/api"},
        {"not a url", "not a url"},
        {"", ""},
    };
    for (const auto& c : urls)
        EXPECT_EQ(c.shown, urlForLog(c.url)) << c.url;
}

TEST(StatusReportPoster, ExactRequestBytes)
{
    HttpCollector collector;
    // The collector listens on a port other than the default: Host names it.
    const std::string host = "127.0.0.1:" + std::to_string(collector.port());
    ConfigurationObjects::StatusUploadConfiguration upload;
    upload.apiKey = "k3y";
    PostResult result;
    EXPECT_TRUE(postJsonSync(globalLogger, "Corvane", collector.baseUrl() + "/cv", "{\"a\":1}", upload, &result, 60));
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(200, result.httpStatus);

    // No key, no next update and no content type: neither header, and the
    // generic content type.
    upload.apiKey.clear();
    EXPECT_TRUE(postSync(globalLogger, "Corvane", collector.baseUrl() + "/cv-links", "x", nullptr, upload, nullptr, 0));

    ASSERT_TRUE(collector.waitForRequests(2));
    const std::vector<HttpCollector::Request> requests = collector.requests();
    EXPECT_EQ("POST /cv HTTP/1.1\r\nHost: " + host +
                  "\r\nUser-Agent: Tervalon Systems Ostrel\r\nAccept: */*\r\nCache-Control: max-age=0\r\n"
                  "Content-Type: application/json\r\nX-Ostrel-Api-Key: k3y\r\nX-Ostrel-Next-Update: 60\r\n"
                  "Content-Length: 7\r\n\r\n{\"a\":1}",
              requests[0].raw);
    EXPECT_EQ("POST /cv-links HTTP/1.1\r\nHost: " + host +
                  "\r\nUser-Agent: Tervalon Systems Ostrel\r\nAccept: */*\r\nCache-Control: max-age=0\r\n"
                  "Content-Type: application/octet-stream\r\nContent-Length: 1\r\n\r\nx",
              requests[1].raw);

    // An empty address is success without a request.
    EXPECT_TRUE(postSync(globalLogger, "Corvane", "", "x", nullptr, upload, &result, 0));
    EXPECT_TRUE(result.ok);
    EXPECT_EQ(0, result.httpStatus);
}

TEST(StatusReportPoster, OnlyA2xxAnswerSucceeds)
{
    HttpCollector collector;
    const struct
    {
        int status;
        bool ok;
        const char* line;
        char level;
    } cases[] = {
        {200, true, "status upload POST ok (http=200, bytes=4)", 'D'},
        {204, true, "status upload POST ok (http=204, bytes=4)", 'D'},
        {301, false, "status upload POST failed (http=301, reason=none, bytes=4)", 'W'},
        {500, false, "status upload POST failed (http=500, reason=none, bytes=4)", 'W'},
    };
    ConfigurationObjects::StatusUploadConfiguration upload;
    upload.apiKey = "very-secret-key";
    for (const auto& c : cases)
    {
        RecordingLogger log;
        collector.setStatus(c.status);
        PostResult result;
        EXPECT_EQ(c.ok, postJsonSync(globalLogger, "Corvane", collector.baseUrl() + "/cv", "body", upload, &result, 5))
            << c.status;
        EXPECT_EQ(c.status, result.httpStatus);
        EXPECT_EQ(1, log.count(c.level, c.line)) << c.status;
        EXPECT_FALSE(log.mentions("very-secret-key"));
    }
}

TEST(StatusReportPoster, ReadsLittleOfALargeAnswer)
{
    HttpCollector collector;
    const size_t announced = 16 * 1024 * 1024;
    collector.setBodyBytes(announced);
    ConfigurationObjects::StatusUploadConfiguration upload;
    upload.timeoutSecs = 20;
    PostResult result;
    EXPECT_TRUE(postJsonSync(globalLogger, "Corvane", collector.baseUrl() + "/cv", "{}", upload, &result, 60));
    EXPECT_EQ(200, result.httpStatus);

    // Closed after the head and a little of the body: the collector's sends
    // fail long before the 16 MiB are out. What it managed to send is what
    // the socket buffers on both sides held, not what was read.
    ASSERT_TRUE(collector.waitForAnswers(1));
    EXPECT_LT(collector.bodyBytesSent()[0], announced / 4);
}

TEST(StatusReportPoster, EqualUrlsMergeInPlaceAndTheOldestGoesAt32)
{
    HttpCollector collector;
    const std::string base = collector.baseUrl();
    AsyncPoster poster;
    collector.hold();
    poster.post(item(base + "/busy", "busy"));
    ASSERT_TRUE(collector.waitForRequests(1));

    poster.post(item(base + "/x", "first"));
    poster.post(item(base + "/y", "y"));
    poster.post(item(base + "/x", "second"));
    EXPECT_EQ((std::vector<std::string>{base + "/x", base + "/y"}), poster.queuedUrls());
    collector.release();
    ASSERT_TRUE(collector.waitForRequests(3));
    std::vector<HttpCollector::Request> requests = collector.requests();
    EXPECT_EQ("/x", requests[1].path);
    EXPECT_EQ("second", requests[1].body);
    EXPECT_EQ("/y", requests[2].path);

    collector.hold();
    poster.post(item(base + "/busy2", "busy"));
    ASSERT_TRUE(collector.waitForRequests(4));
    std::vector<std::string> expected;
    for (int i = 0; i <= 32; ++i)
    {
        poster.post(item(base + "/d" + std::to_string(i), "d"));
        if (i > 0)
            expected.push_back(base + "/d" + std::to_string(i));
    }
    EXPECT_EQ(expected, poster.queuedUrls());
    collector.release();
    ASSERT_TRUE(collector.waitForRequests(4 + 32));
    requests = collector.requests();
    EXPECT_EQ("/d1", requests[4].path);
    EXPECT_EQ("/d32", requests.back().path);
}

TEST(StatusReportPoster, ShutdownStopsTheUploadInFlightAndDropsTheRest)
{
    HttpCollector collector;
    AsyncPoster poster;
    collector.hold();
    poster.post(item(collector.baseUrl() + "/cv", "in flight"));
    ASSERT_TRUE(collector.waitForRequests(1));
    poster.post(item(collector.baseUrl() + "/cv-routes", "queued"));

    const auto started = std::chrono::steady_clock::now();
    poster.shutdown();
    // The request's own deadline is 20 s: shutdown does not wait for it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_TRUE(poster.queuedUrls().empty());

    poster.post(item(collector.baseUrl() + "/late", "late"));
    EXPECT_TRUE(poster.queuedUrls().empty());
    collector.release();
    EXPECT_FALSE(collector.waitForRequests(2, 300));
}

} // namespace
