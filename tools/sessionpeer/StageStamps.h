#pragma once

#include "sessionpeer/ChunkTimes.h"

#include "engine/chunks/ChunkStore.h"

#include <memory>

namespace kestrove::rewrite
{
class PluginProcessor;
}

namespace kestrove::rewrite::sessionpeer
{

/** Stamps the stages of the way from capture to playable that happen outside the audio thread: every chunk the
    own store takes from the encoder (cut), and the offers, requests and chunks of the audio master stream that
    cross this instance's peer links, both ways. It wraps the links the connectivity service makes, so it is
    installed before any pairing, and destroyed before the processor goes. The links it wrapped keep the stamp
    record alive for as long as they last. */
class StageStamps final : private engine::ChunkStore::Listener
{
public:
    StageStamps (PluginProcessor& processor, std::shared_ptr<ChunkTimes> times);
    ~StageStamps() override;

    StageStamps (const StageStamps&) = delete;
    StageStamps& operator= (const StageStamps&) = delete;

private:
    class TappedLink;

    void chunkLanded (const engine::Chunk::Key& key) override;

    PluginProcessor& processor;
    const std::shared_ptr<ChunkTimes> times;
};

} // namespace kestrove::rewrite::sessionpeer
