// The readers of the datagrams discovery hears: SAP group announcements, SSDP
// notices and Cistech gv1 announcements, each through the discovery manager's
// handler as the datagram task calls it (a pooled buffer of the datagram's
// exact size, the sender's socket address in its side area), and through the
// reader underneath.
//
// Input: 1 byte reader (0 SAP, 1 SSDP, 2 Cistech; others wrap), 1 byte
// sender (even: IPv4 192.0.2.7, odd: IPv6 2001:db8::7), then the datagram.
// Checks: a SAP advert the reader keeps is written again and reads back to
// the same groups; a SAP group id is upper case; a Cistech field never passes
// 63 bytes; an SSDP notice read is complete (id, location, version above 0,
// max-age within [1, 86400] s); the manager's maps stay within their caps.

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "config/DiscoveryConfiguration.h"
#include "discovery/CistechAnnouncement.h"
#include "discovery/DiscoveryManager.h"
#include "discovery/SapAdvert.h"
#include "discovery/SsdpNotice.h"
#include "shared/BufferPool.h"
#include "shared/GlobalVars.h"
#include "shared/ReferencedBuffer.h"

namespace
{

using FuzzSupport::check;

sockaddr_storage sender(bool ipv6)
{
    sockaddr_storage address{};
    if (ipv6)
    {
        sockaddr_in6* v6 = reinterpret_cast<sockaddr_in6*>(&address);
        v6->sin6_family = AF_INET6;
        inet_pton(AF_INET6, "2001:db8::7", &v6->sin6_addr);
    }
    else
    {
        sockaddr_in* v4 = reinterpret_cast<sockaddr_in*>(&address);
        v4->sin_family = AF_INET;
        inet_pton(AF_INET, "192.0.2.7", &v4->sin_addr);
    }
    return address;
}

void checkSap(const uint8_t* data, size_t size)
{
    if (SapAdvert::checkHeader(data, size) != SapAdvert::HeaderCheck::kAccepted)
        return;
    const std::string digestText = ConfigurationObjects::kDefaultSapSharedDigestText;
    SapAdvert::Advert advert;
    SapAdvert::parseBody(reinterpret_cast<const char*>(data) + SapAdvert::kHeaderSize, size - SapAdvert::kHeaderSize,
                         digestText, advert);
    std::vector<std::string> lines;
    for (const SapAdvert::Group& group : advert.groups)
    {
        for (char c : group.id)
            check(!islower(static_cast<unsigned char>(c)), "a group id is upper case");
        lines.push_back(SapAdvert::groupLine(group));
    }
    if (SapAdvert::checkBody(advert) != SapAdvert::BodyCheck::kAccepted || advert.groups.empty())
        return;
    std::vector<uint8_t> packet;
    std::string body;
    SapAdvert::buildPacket(lines, advert.node, advert.tool, digestText, 0, packet, body);
    check(SapAdvert::checkHeader(packet.data(), packet.size()) == SapAdvert::HeaderCheck::kAccepted,
          "a written advert has a valid header");
    SapAdvert::Advert again;
    SapAdvert::parseBody(body.data(), body.size(), digestText, again);
    check(SapAdvert::checkBody(again) == SapAdvert::BodyCheck::kAccepted, "a written advert checks out");
    check(again.groups.size() == advert.groups.size(), "a written advert keeps its groups");
    for (size_t i = 0; i < again.groups.size(); ++i)
    {
        check(SapAdvert::groupLine(again.groups[i]) == lines[i], "a written group reads back the same");
    }
}

void checkSsdp(const uint8_t* data, size_t size)
{
    SsdpNotice::Notice notice;
    if (!SsdpNotice::parse(data, size, notice))
        return;
    check(memchr(notice.id, 0, sizeof(notice.id)) != nullptr && notice.id[0] != '\0', "the id is terminated");
    check(memchr(notice.location, 0, sizeof(notice.location)) != nullptr && notice.location[0] != '\0',
          "the location is terminated");
    check(notice.version > 0, "the version is above 0");
    check(notice.maxAgeSecs >= 1 && notice.maxAgeSecs <= SsdpNotice::kMaxMaxAgeSecs, "max-age is clamped");
}

void checkCistech(const uint8_t* data, size_t size)
{
    CistechAnnouncement::Channel channel;
    if (CistechAnnouncement::parse(data, size, channel) != CistechAnnouncement::Parse::kAccepted)
        return;
    check(channel.name.size() <= CistechAnnouncement::kMaxFieldLength &&
              channel.address.size() <= CistechAnnouncement::kMaxFieldLength &&
              channel.port.size() <= CistechAnnouncement::kMaxFieldLength,
          "a field holds at most 63 bytes");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    FuzzSupport::installDiscardingLogger();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static GlobalVars globals;
    static BufferPool pool;
    FuzzSupport::InputReader input(data, size);
    const uint8_t reader = input.byte() % 3;
    const bool ipv6 = (input.byte() & 1) != 0;
    const std::string datagram = input.rest();

    ConfigurationObjects::DiscoveryConfiguration configuration;
    configuration.sap.enabled = true;
    configuration.sap.interfaceName = "lo";
    configuration.cistech.enabled = true;
    configuration.cistech.interfaceName = "lo";
    RefPtr<DiscoveryManager> manager = makeRef<DiscoveryManager>(globals);
    manager->configure(&configuration);

    ReferencedBuffer* buffer = pool.allocate(datagram.data(), datagram.size());
    const sockaddr_storage from = sender(ipv6);
    buffer->sideBuffer().assign(reinterpret_cast<const unsigned char*>(&from), sizeof(from));
    const uint8_t* bytes = buffer->payload().data();
    const size_t length = buffer->payload().size();
    switch (reader)
    {
    case 0:
        manager->processSapPacket(buffer);
        checkSap(bytes, length);
        break;
    case 1:
        manager->processSsdpPacket(buffer);
        checkSsdp(bytes, length);
        break;
    default:
        manager->processCistechPacket(buffer);
        checkCistech(bytes, length);
        break;
    }
    check(manager->groupCount() <= DiscoveryManager::kMaxGroups &&
              manager->assetCount() <= DiscoveryManager::kMaxAssets &&
              manager->serviceCount() <= DiscoveryManager::kMaxServices,
          "the maps stay within their caps");
    buffer->release();
    manager->stop();
    return 0;
}
