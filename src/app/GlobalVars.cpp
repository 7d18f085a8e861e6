#include "app/GlobalVars.h"

GlobalVars* globalVars = nullptr;

GlobalVars::GlobalVars() : _certStore(new CertStore()) {}

GlobalVars::~GlobalVars() = default;

CertStore* GlobalVars::getCertStore()
{
    std::lock_guard<std::recursive_mutex> guard(_lock);
    return _certStore.get();
}
