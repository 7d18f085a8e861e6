#include "server/reports/Reports.h"

#include <event2/event.h>

void Reports::stop()
{
    if (_exportTimer != nullptr)
    {
        event_del(_exportTimer);
        event_free(_exportTimer);
        _exportTimer = nullptr;
    }
}

void Reports::adoptExportTimer(event* timer)
{
    stop();
    _exportTimer = timer;
}
