/*
 * Tests the SSDP notice reader on whole datagram texts, and the check that ties the host of a
 * location to the sender. SsdpNotice::parse returns false for a notice that cannot be used and
 * otherwise fills in id, location, version and maximum age. Many cases share kHeaders and vary the
 * lines around it. The host check is separate from parsing and works on a socket address.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <string>

#include "discovery/SsdpNotice.h"

namespace
{

bool parse(const std::string& text, SsdpNotice::Notice& notice)
{
    return SsdpNotice::parse(reinterpret_cast<const uint8_t*>(text.data()), text.size(), notice);
}

// Ends without the empty line, so a case can append another header before it closes the notice.
const std::string kHeaders = "HOST: 239.255.255.250:1900\r\n"
                             "X-PELORIN-ID: dev-1\r\n"
                             "X-PELORIN-CV: 3\r\n"
                             "LOCATION: http://10.0.0.9:8080/config\r\n";

} // namespace

TEST(Ssdp, NoticeNeedsItsFirstLineIdVersionAndLocation)
{
    struct Case
    {
        const char* name;
        std::string text;
        bool accepted;
    };
    // The method matches in either case, and the empty line at the end may be missing. An id of
    // exactly kIdCapacity characters is already too long and is refused, not cut; the long
    // location exceeds its capacity by the 15 characters of its prefix. Version 0 is refused like
    // a missing one.
    const Case cases[] = {
        {"Complete", "NOTIFY * HTTP/1.1\r\n" + kHeaders + "\r\n", true},
        {"LowerCaseFirstLine", "notify * HTTP/1.1\r\n" + kHeaders + "\r\n", true},
        {"NoEmptyLineAtTheEnd", "NOTIFY * HTTP/1.1\r\n" + kHeaders, true},
        {"AsteriskWithoutBlank", "NOTIFY *HTTP/1.1\r\n" + kHeaders + "\r\n", false},
        {"Search", "M-SEARCH * HTTP/1.1\r\n" + kHeaders + "\r\n", false},
        {"NoLineEnd", "NOTIFY * HTTP/1.1", false},
        {"VersionZero", "NOTIFY * HTTP/1.1\r\nX-PELORIN-ID: d\r\nX-PELORIN-CV: 0\r\nLOCATION: http://1.2.3.4/\r\n\r\n",
         false},
        {"VersionMissing", "NOTIFY * HTTP/1.1\r\nX-PELORIN-ID: d\r\nLOCATION: http://1.2.3.4/\r\n\r\n", false},
        {"IdMissing", "NOTIFY * HTTP/1.1\r\nX-PELORIN-CV: 2\r\nLOCATION: http://1.2.3.4/\r\n\r\n", false},
        {"LocationMissing", "NOTIFY * HTTP/1.1\r\nX-PELORIN-ID: d\r\nX-PELORIN-CV: 2\r\n\r\n", false},
        {"IdTooLong",
         "NOTIFY * HTTP/1.1\r\nX-PELORIN-ID: " + std::string(SsdpNotice::kIdCapacity, 'i') +
             "\r\nX-PELORIN-CV: 2\r\nLOCATION: http://1.2.3.4/\r\n\r\n",
         false},
        {"LocationTooLong",
         "NOTIFY * HTTP/1.1\r\nX-PELORIN-ID: d\r\nX-PELORIN-CV: 2\r\nLOCATION: http://1.2.3.4/" +
             std::string(SsdpNotice::kLocationCapacity, 'p') + "\r\n\r\n",
         false},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        SsdpNotice::Notice notice;
        EXPECT_EQ(c.accepted, parse(c.text, notice));
    }
}

// Header names match in any case and the later one wins, so dev-1 replaces first. The indented
// line is dropped and not joined to the id. The version text +7abc gives 7: leading blanks and the
// sign are passed over, and reading stops at the first letter.
TEST(Ssdp, NoticeValuesLaterHeadersWinAndContinuationsAreSkipped)
{
    SsdpNotice::Notice notice;
    ASSERT_TRUE(parse("NOTIFY * HTTP/1.1\r\n"
                      "x-pelorin-id: first\r\n"
                      "X-PELORIN-ID: dev-1\r\n"
                      "  continued without a name\r\n"
                      "X-PELORIN-CV:  +7abc\r\n"
                      "Location: http://10.0.0.9/doc\r\n\r\n",
                      notice));
    EXPECT_STREQ("dev-1", notice.id);
    EXPECT_STREQ("http://10.0.0.9/doc", notice.location);
    EXPECT_EQ(7u, notice.version);
    EXPECT_EQ(SsdpNotice::kDefaultMaxAgeSecs, notice.maxAgeSecs);
}

TEST(Ssdp, MaxAgeIsClampedToADay)
{
    struct Case
    {
        const char* name;
        const char* cacheControl; // null: no header
        int64_t maxAgeSecs;
    };
    // Zero, a negative number and an empty value fall back to the default of 900, while 999999999
    // is cut to 86400, which is 24 * 3600. The directive may follow others and have blanks around
    // its equals sign.
    const Case cases[] = {
        {"Absent", nullptr, 900},
        {"Thirty", "max-age=30", 30},
        {"Zero", "max-age=0", 900},
        {"Negative", "max-age=-5", 900},
        {"OneSecond", "no-cache, max-age = 1", 1},
        {"Huge", "max-age=999999999", 86400},
        {"Empty", "max-age=", 900},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        std::string text = "NOTIFY * HTTP/1.1\r\n" + kHeaders;
        if (c.cacheControl != nullptr)
            text += std::string("CACHE-CONTROL: ") + c.cacheControl + "\r\n";
        SsdpNotice::Notice notice;
        ASSERT_TRUE(parse(text + "\r\n", notice));
        EXPECT_EQ(c.maxAgeSecs, notice.maxAgeSecs);
    }
}

// The host has to be the sender's address itself: a name is refused, and so are a null host and a
// literal of the other address family.
TEST(Ssdp, LocationHostMustBeTheSendersAddressLiteral)
{
    sockaddr_storage v4Storage{};
    sockaddr_in* v4 = reinterpret_cast<sockaddr_in*>(&v4Storage);
    v4->sin_family = AF_INET;
    inet_pton(AF_INET, "10.0.0.9", &v4->sin_addr);
    const sockaddr* source = reinterpret_cast<const sockaddr*>(&v4Storage);
    EXPECT_TRUE(SsdpNotice::hostIsSource("10.0.0.9", source, sizeof(v4Storage)));
    EXPECT_FALSE(SsdpNotice::hostIsSource("10.0.0.10", source, sizeof(v4Storage)));
    EXPECT_FALSE(SsdpNotice::hostIsSource("device.example", source, sizeof(v4Storage)));
    // Four bytes are too few for a sockaddr_in, so the matching address behind them must not
    // count.
    EXPECT_FALSE(SsdpNotice::hostIsSource("10.0.0.9", source, 4));
    EXPECT_FALSE(SsdpNotice::hostIsSource(nullptr, source, sizeof(v4Storage)));

    sockaddr_storage v6Storage{};
    sockaddr_in6* v6 = reinterpret_cast<sockaddr_in6*>(&v6Storage);
    v6->sin6_family = AF_INET6;
    inet_pton(AF_INET6, "fd00::9", &v6->sin6_addr);
    const sockaddr* source6 = reinterpret_cast<const sockaddr*>(&v6Storage);
    EXPECT_TRUE(SsdpNotice::hostIsSource("fd00::9", source6, sizeof(v6Storage)));
    EXPECT_FALSE(SsdpNotice::hostIsSource("10.0.0.9", source6, sizeof(v6Storage)));
}
