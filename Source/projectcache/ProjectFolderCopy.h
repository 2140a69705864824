#pragma once

#include "engine/cloud/CaptureOwnershipFiles.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>
#include <set>

namespace kestrove::rewrite
{

/** Summarises a project folder's recording-ownership files (engine::readCaptureProvenance in the product). */
using CaptureProvenanceReader = std::function<engine::CaptureProvenance (const juce::File& projectFolder)>;

/** Copies one project folder into another without ever replacing a file that exists in the target or touching
    the source, so a second call completes a partial copy. Symbolic links are never followed or copied.

    sameProject: the same project continues elsewhere; everything else is copied unchanged.
    Otherwise a new project identity is forked: first a fresh "capture-source-inventory.json" marks the target as
    copied (nothing is copied when that cannot be written), then everything is copied except the trash, the
    cloud side files and, in peer folders, anything but chunk files of streams other than 0.

    True when everything that was to be copied is in the target. provenance reads the ownership evidence of
    source and target for the inventory; without one the evidence counts as incomplete. The chunk files of the
    own folder ("self") whose stream id is in leftOutOwnStreams are not copied. */
bool cloneProjectCacheFolder (const juce::File& source, const juce::File& target, bool sameProject,
                              const CaptureProvenanceReader& provenance = {},
                              const std::set<std::uint16_t>& leftOutOwnStreams = {});

/** "TavorineSourceInventory-" + the SHA-256 of the inventory file's full path as lower-case hexadecimal. */
juce::String sourceInventoryLockName (const juce::File& inventoryFile);

} // namespace kestrove::rewrite
