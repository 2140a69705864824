#pragma once

#include "export/ExportService.h"

#include <juce_core/juce_core.h>

namespace kestrove::rewrite
{

/** What the editor's mix export action calls once the user has chosen a file: the caller's rules around
    ExportService::exportSessionMix. An empty file is a cancelled chooser (nothing happens); a name without a
    .wav or .flac extension (any case) is written as WAV under .wav; with Freeze on the outcome is a failure and
    the service is never asked, since a frozen lane would export stale audio. */
void requestSessionMixExport (ExportService& exporter, bool freezeOn, const juce::File& chosen,
                              ExportService::Progress progress, ExportService::Done done, ExportService::MixScope scope,
                              ExportService::Status status);

/** The file a chosen name is exported to. */
juce::File sessionMixTargetFor (const juce::File& chosen);

} // namespace kestrove::rewrite
