#include "shared/GlobalVars.h"

#include "shared/UrlRetriever.h"

GlobalVars* globalVars = nullptr;

GlobalVars::GlobalVars() : _certStore(new CertStore()) {}

GlobalVars::~GlobalVars()
{
    // Deleting a fetch joins its thread, whose completion takes _lock: delete
    // outside it. Each fetch is deleted once even when it is in both
    // collections.
    std::set<UrlRetriever*> doomed;
    {
        std::lock_guard<std::recursive_mutex> guard(_lock);
        doomed.insert(_finishedFetches.begin(), _finishedFetches.end());
        doomed.insert(_inFlightFetches.begin(), _inFlightFetches.end());
        _finishedFetches.clear();
        _inFlightFetches.clear();
    }
    for (UrlRetriever* fetch : doomed)
        delete fetch;
    {
        // A completion that ran during its fetch's deletion has put the
        // deleted pointer back: drop it without deleting it again.
        std::lock_guard<std::recursive_mutex> guard(_lock);
        _finishedFetches.clear();
        _inFlightFetches.clear();
    }
    _certStore.reset();
}

CertStore* GlobalVars::getCertStore()
{
    std::lock_guard<std::recursive_mutex> guard(_lock);
    return _certStore.get();
}
