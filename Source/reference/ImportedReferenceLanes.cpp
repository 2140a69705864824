/*
 * Keeps up to four imported lanes, each a stream id with a label and a stored mix, together with
 * the mixer that plays it. An import rewrites chunks of the own master stream under a new stream
 * id, adds the lane and then builds its mixer; the lane list is saved to and read back from a JSON
 * marker in the project folder. Reloading retires the mixers and creates none, so ensureLaneMixer
 * has to run for each lane afterwards. The mutex is not recursive, so methods that take it are
 * called with it released.
 */
#include "reference/ImportedReferenceLanes.h"

#include "engine/foundation/FileHelpers.h"
#include "engine/foundation/WorkerStop.h"

#include <algorithm>

namespace kestrove::rewrite
{

ImportedReferenceLanes::ImportedReferenceLanes (engine::ChunkStore* laneStore, const CaptureStatus* transportRecord)
    : store (laneStore), transport (transportRecord)
{
}

ImportedReferenceLanes::~ImportedReferenceLanes ()
{
    {
        const std::lock_guard<std::mutex> lock (mutex);
        running = false;

        // The threads of the current mixers stop before any mixer is destroyed. Retired ones need
        // no stop here, because reloadFrom stopped them when it set them aside.
        for (auto& mixer : mixers)
            if (mixer != nullptr)
                engine::stopWorkerThread (*mixer, "PlaybackMixer");

        retiredMixers.clear ();
    }

    for (int lane = laneCount - 1; lane >= 0; --lane)
    {
        renderMixers[(std::size_t)lane] = nullptr;
        mixers[(std::size_t)lane].reset ();
    }

    edits.reset ();
}

void ImportedReferenceLanes::setLaneGain (std::uint16_t streamId, float gain)
{
    const std::lock_guard<std::mutex> lock (mutex);

    for (std::size_t i = 0; i < lanes.size(); ++i)
    {
        if (lanes[i].streamId != streamId)
            continue;

        // The subscript creates an audible, unmuted entry when the stream has none yet, so a gain
        // set before the mixer exists is kept until ensureLaneMixer reads it.
        laneMix[streamId].gain = gain;

        if (i < mixers.size() && mixers[i] != nullptr)
            mixers[i]->gain.store (gain);

        return;
    }
}

void ImportedReferenceLanes::ensureLaneMixer (int laneIndex)
{
    const std::lock_guard<std::mutex> lock (mutex);

    // The negated comparison also turns away a NaN rate. A lane that already has a mixer is left
    // unchanged.
    if (laneIndex < 0 || laneIndex >= laneCount || laneIndex >= (int)lanes.size () || !(sampleRate > 0.0) ||
        mixers[(std::size_t)laneIndex] != nullptr)
        return;

    const auto streamId = lanes[(std::size_t)laneIndex].streamId;
    auto mixer = engine::makePlaybackMixer (store, transport);
    mixer->decodeBudgetBytes = engine::PlaybackMixer::referenceLaneDecodeBudgetBytes;
    mixer->crossfadeMs = juce::jlimit (0.0f, maxCrossfadeMs, crossfadeMs);

    // On failure the local mixer is destroyed and the slot stays null, so a later call can try
    // again.
    if (!mixer->prepare (0, streamId, engine::streamTypeByte (engine::StreamType::audio), sampleRate))
        return;

    const auto mix = laneMix.find (streamId);

    if (mix != laneMix.end ())
    {
        mixer->muted = mix->second.muted;
        mixer->gain = juce::jlimit (0.0f, 1.0f, mix->second.gain);
        mixer->active = mix->second.audible;
    }
    else
    {
        mixer->active = true;
        mixer->muted = false;
        mixer->gain = defaultLaneGain;
    }

    mixer->setClipEdits (edits);
    mixer->setFrozen (frozen);

    if (running && !mixer->isThreadRunning ())
        mixer->startThread ();

    mixers[(std::size_t)laneIndex] = std::move (mixer);
    // Published last: the audio callback may pick the pointer up at once, so preparation, mix and
    // edits must be in place by now.
    renderMixers[(std::size_t)laneIndex] = mixers[(std::size_t)laneIndex].get ();
}

namespace
{
constexpr int renameAttempts = 5;
constexpr int renamePauseMs = 20;
constexpr int writeBufferBytes = 16384;
constexpr int highestImportedStreamId = 65535;

juce::String defaultLabel (std::size_t existingLanes)
{
    return existingLanes == 0 ? juce::String ("imported") : "imported " + juce::String ((int) existingLanes + 1);
}
} // namespace

int ImportedReferenceLanes::importFromSelfMaster (std::uint16_t streamId, const juce::String& label,
                                                  const std::set<engine::Chunk::Key>& keep)
{
    if (streamId == 0 || store == nullptr)
        return 0;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        if ((int) lanes.size() >= laneCount ||
            std::any_of (lanes.begin(), lanes.end(), [streamId] (const Lane& lane) { return lane.streamId == streamId; }))
            return 0;
    }

    std::vector<engine::ChunkStore::IndexEntry> index;
    store->keysOfPeer (0, index);
    std::vector<engine::Chunk::Key> moved;
    bool midi = false;
    for (const auto& entry : index)
    {
        const auto& key = entry.key;
        if (key.streamId != 0 || key.streamType > engine::streamTypeByte (engine::StreamType::midi) ||
            keep.count (key) != 0)
            continue;
        engine::Chunk chunk;
        // A take that cannot be read stays where it is.
        if (! store->get (key, chunk))
            continue;
        chunk.key.streamId = streamId;
        midi = midi || key.streamType == engine::streamTypeByte (engine::StreamType::midi);
        store->put (std::move (chunk), false);
        moved.push_back (key);
    }
    if (moved.empty())
        return 0;
    // The originals go only after the loop has put their copies under the new id. Chunks that
    // could not be read are not in the list and so survive.
    store->removeSelfMasterKeys (moved);

    int laneIndex = -1;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        // The mutex was free during the store work, so lanes may have been added since the first
        // test. Repeating it keeps stream ids unique and the list within four.
        const bool used =
            std::any_of (lanes.begin(), lanes.end(), [streamId] (const Lane& lane) { return lane.streamId == streamId; });
        if (! used && (int) lanes.size() < laneCount)
        {
            lanes.push_back ({ streamId, label.isNotEmpty() ? label : defaultLabel (lanes.size()), midi });
            laneIndex = (int) lanes.size() - 1;
        }
    }
    // Called after the block above has released the mutex, since ensureLaneMixer locks it again
    // and would deadlock.
    if (laneIndex >= 0)
        ensureLaneMixer (laneIndex);
    return (int) moved.size();
}

bool ImportedReferenceLanes::writeTo (const juce::File& target)
{
    std::vector<Lane> copy;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        copy = lanes;
    }
    const auto marker = target.getChildFile (markerFileName);
    if (copy.empty())
        return ! marker.exists() || marker.deleteFile();

    juce::Array<juce::var> elements;
    for (const auto& lane : copy)
    {
        const engine::JsonPair pairs[] = { { "streamId", (int) lane.streamId },
                                           { "label", lane.label },
                                           { "midi", lane.midi } };
        elements.add (engine::makeJsonObject (pairs, 3));
    }
    const engine::JsonPair root[] = { { "version", 1 }, { "lanes", elements } };
    const auto text = juce::JSON::toString (engine::makeJsonObject (root, 2)) + "\n";

    if (! engine::createDirectoryTree (target))
        return false;
    const auto temporary = target.getChildFile (juce::String (markerFileName) + ".tmp");
    // JUCE's FileOutputStream appends to an existing file, so a leftover temporary file would put
    // its old text in front of the new.
    temporary.deleteFile();
    {
        juce::FileOutputStream out (temporary, writeBufferBytes);
        if (! out.openedOk() || ! out.writeText (text, false, false, "\n"))
        {
            temporary.deleteFile();
            return false;
        }
        // Text can sit in the 16384-byte buffer until now, so a full disk may show up only at the
        // flush; the status is read after it.
        out.flush();
        if (out.getStatus().failed())
        {
            temporary.deleteFile();
            return false;
        }
    }
    // The block above has closed the stream, as Windows generally needs before a rename. Five
    // failed tries with a 20 ms pause after each add up to about 100 ms.
    for (int attempt = 0; attempt < renameAttempts; ++attempt)
    {
        bool crossDevice = false;
        if (engine::renameFile (temporary, marker, crossDevice) ||
            (crossDevice && engine::replaceFileAcrossDevices (temporary, marker)))
            return true;
        juce::Thread::sleep (renamePauseMs);
    }
    temporary.deleteFile();
    return false;
}

int ImportedReferenceLanes::reloadFrom (const juce::File& attached)
{
    const std::lock_guard<std::mutex> lock (mutex);
    for (int lane = 0; lane < laneCount; ++lane)
    {
        // Unpublish, stop, then set aside: the audio callback may still be using a pointer it
        // loaded before this line, so the mixer must not be freed here.
        renderMixers[(std::size_t) lane] = nullptr;
        if (auto& mixer = mixers[(std::size_t) lane]; mixer != nullptr)
        {
            mixer->active = false;
            engine::stopWorkerThread (*mixer, "PlaybackMixer");
            retiredMixers.push_back (std::move (mixer));
        }
    }
    // Emptied before the marker is looked at, so a missing, oversized or malformed one leaves no
    // lanes of the former folder.
    lanes.clear();
    // The saved mix belongs to the folder's lanes; the first attach keeps what the host state restored. A project
    // folder is named by its cache id: the same folder under another root (a moved cache) has the same lanes.
    if (folder != juce::File() && folder.getFileName() != attached.getFileName())
        laneMix.clear();
    folder = attached;

    const auto marker = attached.getChildFile (markerFileName);
    if (! marker.existsAsFile() || marker.getSize() > maxMarkerBytes)
        return 0;
    const auto text = marker.loadFileAsString();
    if (text.length() > maxMarkerBytes || ! engine::jsonDepthWithin (text, maxMarkerDepth))
        return 0;
    const auto parsed = juce::JSON::parse (text);
    const auto* elements = parsed["lanes"].getArray();
    if (elements == nullptr)
        return 0;

    for (const auto& element : *elements)
    {
        const auto id = element["streamId"];
        // The range is tested in 64 bits before narrowing, since 65537 would otherwise wrap to
        // stream 1. A bad entry is skipped and the others still load.
        if (! (id.isInt() || id.isInt64()) || (juce::int64) id < 1 || (juce::int64) id > highestImportedStreamId ||
            (int) lanes.size() >= laneCount)
            continue;
        const auto streamId = (std::uint16_t) (juce::int64) id;
        if (std::any_of (lanes.begin(), lanes.end(), [streamId] (const Lane& lane) { return lane.streamId == streamId; }))
            continue;
        const auto label = element["label"].toString().substring (0, maxLabelChars);
        // An empty label is numbered by the lanes accepted so far, not by its place in the file.
        // Only a JSON boolean can set midi; a number or text gives false.
        lanes.push_back ({ streamId, label.isNotEmpty() ? label : defaultLabel (lanes.size()),
                           element["midi"].isBool() && (bool) element["midi"] });
    }
    return (int) lanes.size();
}

} // namespace kestrove::rewrite
