#pragma once

#include <chrono>
#include <future>
#include <memory>

#include "shared/TaskExecutor.h"

// Holds an executor's thread in one task until the gate opens, so that a
// test can show what goes on while "cvMainQ" is busy. The gate opens at the
// latest when it is destroyed: a failing test never leaves the executor
// blocked behind it.
class QueueGate
{
  public:
    QueueGate() : _opened(_gate.get_future().share()) {}
    ~QueueGate() { open(); }
    QueueGate(const QueueGate&) = delete;
    QueueGate& operator=(const QueueGate&) = delete;

    // True once the executor runs the gate's task.
    bool hold(TaskExecutor& executor, int waitMs = 20000)
    {
        auto entered = std::make_shared<std::promise<void>>();
        std::future<void> in = entered->get_future();
        std::shared_future<void> opened = _opened;
        if (!executor.submit("gate",
                             [opened, entered]()
                             {
                                 entered->set_value();
                                 opened.wait();
                             }))
            return false;
        return in.wait_for(std::chrono::milliseconds(waitMs)) == std::future_status::ready;
    }

    void open()
    {
        if (!_open)
            _gate.set_value();
        _open = true;
    }

  private:
    std::promise<void> _gate;
    std::shared_future<void> _opened;
    bool _open = false;
};
