#pragma once

// Browsing for DNS-SD services through the platform. This platform has no
// browser: both hooks do nothing, and no service is ever reported through
// them.
void platformStartServiceDiscovery(const char* serviceType, void* context);
void platformStopServiceDiscovery(const char* serviceType, void* context);
