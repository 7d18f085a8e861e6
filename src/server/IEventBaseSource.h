#pragma once

struct event_base;

// Where every user of an i/o event loop takes its base.
class IEventBaseSource
{
  public:
    virtual ~IEventBaseSource() = default;
    // The least-loaded base, counted as one more user of it; null while the
    // loops do not exist. Any thread.
    virtual event_base* getLeastLoadedEventBase() = 0;
};
