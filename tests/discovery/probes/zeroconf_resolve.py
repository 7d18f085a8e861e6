"""Browses for a DNS-SD service type and resolves one instance with
python-zeroconf; prints one JSON line with what it saw."""

import json
import sys
import threading

from zeroconf import IPVersion, ServiceBrowser, ServiceStateChange, Zeroconf


def txt_strings(raw):
    strings = []
    at = 0
    while raw is not None and at < len(raw):
        n = raw[at]
        strings.append(raw[at + 1:at + 1 + n].decode("utf-8", "replace"))
        at += 1 + n
    return strings


def main():
    address, service_type, instance, timeout_ms = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4])
    zc = Zeroconf(interfaces=[address], ip_version=IPVersion.V4Only)
    seen = threading.Event()
    browsed = []

    def on_change(zeroconf, service_type, name, state_change):
        if state_change is ServiceStateChange.Added:
            browsed.append(name)
            if name == instance:
                seen.set()

    try:
        ServiceBrowser(zc, service_type, handlers=[on_change])
        seen.wait(timeout_ms / 1000.0)
        info = zc.get_service_info(service_type, instance, timeout=timeout_ms)
        result = {"browsed": browsed, "found": info is not None}
        if info is not None:
            result.update({
                "port": info.port,
                "server": info.server,
                "addresses": info.parsed_addresses(),
                "txt": txt_strings(info.text),
            })
        print(json.dumps(result), flush=True)
    finally:
        zc.close()


main()
