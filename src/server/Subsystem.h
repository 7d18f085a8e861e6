#pragma once

namespace ConfigurationObjects
{
class CorvaneServer;
}

// The lifecycle every subsystem of the server keeps. Corvane calls each verb
// explicitly, in its start and stop order; a subsystem overrides the verbs it
// has work for.
class Subsystem
{
  public:
    // The configuration is the server's own copy, which outlives every
    // subsystem; start has written its defaults and clamps into it.
    explicit Subsystem(const ConfigurationObjects::CorvaneServer& configuration) : _configuration(configuration) {}
    virtual ~Subsystem() = default;
    Subsystem(const Subsystem&) = delete;
    Subsystem& operator=(const Subsystem&) = delete;

    // On the starting thread, before any thread of the server exists; false,
    // with the fatal line written, refuses the start.
    virtual bool prepare() { return true; }
    // On the starting thread, once the executors and the i/o loops run.
    virtual void start() {}
    // During stop: on "cvMainQ" when it touches relay state, and always
    // before the i/o loops' bases are freed.
    virtual void stop() {}
    // After the executors have stopped.
    virtual void release() {}

  protected:
    // Constant after construction.
    const ConfigurationObjects::CorvaneServer& _configuration;
};
