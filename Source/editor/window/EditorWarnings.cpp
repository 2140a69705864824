/*
 * Compares the current counters with those remembered from earlier calls and returns the toasts
 * that have become due. The codec and disk warnings each keep a flag, so a lasting failure is
 * announced once and can be announced again after a recovery.
 */
#include "editor/window/EditorWarnings.h"

namespace kestrove::rewrite::editor
{
namespace
{
constexpr int kSuccess = 1;
constexpr int kWarning = 3;
} // namespace

std::vector<WarningToast> EditorWarnings::check (const WarningInputs& in)
{
    std::vector<WarningToast> out;
    // Several renders between two calls give a single toast.
    if (in.offlineRenders != rendersSeen)
    {
        rendersSeen = in.offlineRenders;
        out.push_back ({ kSuccess, "Render filled your coverage",
                         "Stay connected while peers backfill the chunks you just rendered." });
    }

    if (in.captureCodecReady)
        captureWarned = false;
    else if (! captureWarned)
    {
        captureWarned = true;
        out.push_back ({ kWarning, "Capture unavailable",
                         "The audio codec could not start, so nothing is being captured or shared. Retrying "
                         "automatically." });
    }

    if (in.diskFailures > diskFailuresSeen)
    {
        // The baseline moves with each new failure, even while the warning is already out, so the
        // successes are counted afresh from the latest one.
        diskFailuresSeen = in.diskFailures;
        successesAtLastFailure = in.diskSuccesses;
        if (! diskWarned)
        {
            diskWarned = true;
            out.push_back ({ kWarning, "Takes are not being saved to disk",
                             "Check free space and permissions on your cache folder. Anything captured now will be "
                             "lost when the project is closed." });
        }
    }
    else if (diskWarned && in.diskSuccesses > successesAtLastFailure &&
             in.diskSuccesses - successesAtLastFailure > kDiskRearmSuccesses)
    {
        // Reached when no new failure came in this call.
        diskWarned = false;
    }
    return out;
}
} // namespace kestrove::rewrite::editor
