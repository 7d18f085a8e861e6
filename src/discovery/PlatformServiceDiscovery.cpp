/*
 * Satisfies both browsing hooks with empty bodies, ignoring their arguments.
 */
#include "discovery/PlatformServiceDiscovery.h"

void platformStartServiceDiscovery(const char*, void*) {}

void platformStopServiceDiscovery(const char*, void*) {}
