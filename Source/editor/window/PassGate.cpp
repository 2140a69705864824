/*
 * Holds the one heartbeat gate, built on the first call and shared by every caller.
 */
#include "editor/window/PassGate.h"

namespace kestrove::rewrite::editor
{
SharedPassGate& processHeartbeatGate()
{
    static SharedPassGate gate { kHeartbeatPeriodMs };
    return gate;
}
} // namespace kestrove::rewrite::editor
