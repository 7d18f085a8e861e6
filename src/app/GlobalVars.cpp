#include "app/GlobalVars.h"

#include "shared/UrlRetriever.h"

GlobalVars* globalVars = nullptr;

GlobalVars::GlobalVars() : _certStore(new CertStore()) {}

GlobalVars::~GlobalVars()
{
    // Deleting a fetch joins its thread, whose completion takes _lock: delete
    // outside it. A completion that ran during the join has moved its fetch
    // into the finished list, so look again until both are empty.
    for (;;)
    {
        std::list<UrlRetriever*> doomed;
        {
            std::lock_guard<std::recursive_mutex> guard(_lock);
            doomed.swap(_finishedFetches);
            doomed.insert(doomed.end(), _inFlightFetches.begin(), _inFlightFetches.end());
            _inFlightFetches.clear();
        }
        if (doomed.empty())
            break;
        for (UrlRetriever* fetch : doomed)
            delete fetch;
    }
    _certStore.reset();
}

CertStore* GlobalVars::getCertStore()
{
    std::lock_guard<std::recursive_mutex> guard(_lock);
    return _certStore.get();
}
