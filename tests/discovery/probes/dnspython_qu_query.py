"""Sends one multicast DNS question with the unicast-response bit from an
ephemeral port and prints the unicast answer, parsed by dnspython, as one
JSON line. An optional fifth argument gives the question's header flags
(0 when absent)."""

import json
import socket
import sys

import dns.message
import dns.rdataclass
import dns.rdatatype


def rrsets(section):
    out = []
    for rrset in section:
        for rdata in rrset:
            out.append({
                "name": rrset.name.to_text(),
                "type": dns.rdatatype.to_text(rrset.rdtype),
                "class": int(rrset.rdclass),
                "ttl": rrset.ttl,
                "data": rdata.to_text(),
            })
    return out


def main():
    address, name, rdtype, timeout_ms = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    query = dns.message.make_query(name, dns.rdatatype.from_text(rdtype), rdclass=0x8001)
    query.id = 0x2A2A
    query.flags = int(sys.argv[5], 0) if len(sys.argv) > 5 else 0

    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((address, 0))
    s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton(address))
    s.settimeout(1.0)
    attempts = max(1, timeout_ms // 1000)
    for _ in range(attempts):
        s.sendto(query.to_wire(), ("224.0.0.251", 5353))
        try:
            data, sender = s.recvfrom(9000)
        except socket.timeout:
            continue
        reply = dns.message.from_wire(data)
        print(json.dumps({
            "received": True,
            "from": sender[0],
            "fromPort": sender[1],
            "id": reply.id,
            "flags": reply.flags,
            "question": [{"name": q.name.to_text(), "type": dns.rdatatype.to_text(q.rdtype), "class": int(q.rdclass)}
                         for q in reply.question],
            "answer": rrsets(reply.answer),
            "additional": rrsets(reply.additional),
        }), flush=True)
        return
    print(json.dumps({"received": False}), flush=True)


main()
