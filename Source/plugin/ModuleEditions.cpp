#include "plugin/ModuleEditions.h"

namespace kestrove::rewrite::editions
{
namespace
{
// Per thread: a host may build instances of both classes on different threads at once.
thread_local bool midiEditionPending = false;
} // namespace

ScopedMidiEditionRequest::ScopedMidiEditionRequest() noexcept : previous (midiEditionPending)
{
    midiEditionPending = true;
}

ScopedMidiEditionRequest::~ScopedMidiEditionRequest()
{
    midiEditionPending = previous;
}

bool midiEditionRequested() noexcept
{
    return midiEditionPending;
}
} // namespace kestrove::rewrite::editions
