/*
 * Resets Corvane server records to their built values and writes them as JSON. The constructors
 * run clear, so a default changed here reaches new records as well as reset ones. A list is
 * written by passing its elements one after another to the entry writer, and a cluster nests such
 * a list among its own keys. The object writers build a local value first and move it into out at
 * the end, so an exception on the way leaves out as it was.
 */
#include "discovery/CorvaneCluster.h"

#include "discovery/GroupMemberObjects.h"

namespace ConfigurationObjects
{

void Corvane::clear()
{
    host.clear();
    certificate.clear();
    certificateKey.clear();
    verifyPeer = false;
    allowSelfSignedCertificate = false;
    caCertificates.clear();
    transactionTimeoutMs = 0;
    disableMessageSigning = false;
    connectionTimeoutSecs = 0;
    tcpTxOptions.clear();
    sni.clear();
    protocol = 0;
    path.clear();
    additionalProtocols.clear();
}

void CorvaneCluster::clear()
{
    connectionStrategy = 0;
    corvanes.clear();
    rolloverSecs = 10;
    connectionTimeoutSecs = 5;
    transactionTimeoutMs = 10000;
}

void to_json(nlohmann::json& out, const Corvane& entry)
{
    nlohmann::json j = nlohmann::json::object();
    to_json(j["host"], entry.host);
    j["certificate"] = entry.certificate;
    j["certificateKey"] = entry.certificateKey;
    j["verifyPeer"] = entry.verifyPeer;
    j["allowSelfSignedCertificate"] = entry.allowSelfSignedCertificate;
    j["caCertificates"] = entry.caCertificates;
    j["transactionTimeoutMs"] = entry.transactionTimeoutMs;
    j["disableMessageSigning"] = entry.disableMessageSigning;
    j["connectionTimeoutSecs"] = entry.connectionTimeoutSecs;
    j["tcpTxOptions"] = txOptionsJson(entry.tcpTxOptions);
    j["sni"] = entry.sni;
    j["protocol"] = entry.protocol;
    j["path"] = entry.path;
    j["additionalProtocols"] = entry.additionalProtocols;
    out = std::move(j);
}

nlohmann::json corvaneListJson(const std::vector<Corvane>& entries)
{
    // Starting from an array rather than a null value makes an empty list come out as [] and not
    // null.
    nlohmann::json list = nlohmann::json::array();
    for (const Corvane& entry : entries)
    {
        // The appended null element is filled in place through back(), so no finished entry is
        // copied.
        list.emplace_back();
        to_json(list.back(), entry);
    }
    return list;
}

void to_json(nlohmann::json& out, const CorvaneCluster& cluster)
{
    nlohmann::json j = nlohmann::json::object();
    j["connectionStrategy"] = cluster.connectionStrategy;
    j["corvanes"] = corvaneListJson(cluster.corvanes);
    j["rolloverSecs"] = cluster.rolloverSecs;
    j["connectionTimeoutSecs"] = cluster.connectionTimeoutSecs;
    j["transactionTimeoutMs"] = cluster.transactionTimeoutMs;
    out = std::move(j);
}

} // namespace ConfigurationObjects
