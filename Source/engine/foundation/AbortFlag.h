#pragma once

#include <atomic>
#include <functional>
#include <memory>

namespace kestrove::rewrite::engine
{

/** A stop request shared with jobs that may outlive the call that started them: every copy of the predicate
    holds the flag itself, so a job still running after its owner went away reads a valid flag. */
class AbortFlag
{
public:
    void set() noexcept { flag->store (true); }
    void clear() noexcept { flag->store (false); }
    bool isSet() const noexcept { return flag->load(); }

    /** Whether the flag is set; the argument (a wait in milliseconds) is ignored. */
    std::function<bool (int)> predicate() const
    {
        return [shared = flag] (int) { return shared->load(); };
    }

private:
    std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>> (false);
};

} // namespace kestrove::rewrite::engine
