/*
 * Gates a mix export and passes it on. The callbacks are moved into the service only on the last
 * path; before that, a refusal is reported through done alone.
 */
#include "export/SessionMixRequest.h"

namespace kestrove::rewrite
{

namespace
{
constexpr const char* freezeOnText = "Turn Freeze off before exporting the mix so newly cached audio is included.";
}

juce::File sessionMixTargetFor (const juce::File& chosen)
{
    const auto extension = chosen.getFileExtension();
    if (extension.equalsIgnoreCase (".flac") || extension.equalsIgnoreCase (".wav"))
        return chosen;
    // Whatever follows the last dot is replaced, so "take 1.5" becomes "take 1.wav".
    return chosen.withFileExtension (".wav");
}

void requestSessionMixExport (ExportService& exporter, bool freezeOn, const juce::File& chosen,
                              ExportService::Progress progress, ExportService::Done done, ExportService::MixScope scope,
                              ExportService::Status status)
{
    if (chosen == juce::File())
        return;

    if (freezeOn)
    {
        // Runs done before this function returns, without touching progress or status; an empty
        // done is skipped.
        if (done)
        {
            ExportService::ExportOutcome outcome;
            outcome.error = freezeOnText;
            done (outcome);
        }
        return;
    }

    exporter.exportSessionMix (sessionMixTargetFor (chosen), std::move (progress), std::move (done), scope,
                               std::move (status));
}

} // namespace kestrove::rewrite
