#include "server/media/UdpMedia.h"

#include <event2/event.h>

void UdpMedia::stop()
{
    if (_socketEvent != nullptr)
    {
        event_free(_socketEvent);
        _socketEvent = nullptr;
    }
}

void UdpMedia::adoptSocketEvent(event* socketEvent)
{
    stop();
    _socketEvent = socketEvent;
}
