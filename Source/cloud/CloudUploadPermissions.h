#pragma once

#include "engine/chunks/Chunk.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>
#include <vector>

namespace kestrove::rewrite
{

/** One recording version of the upload-permission review. */
struct CloudUploadReviewRow
{
    /** engine::cloudRecordingId of the key, hash and wireBytes. */
    juce::String id;
    /** Why it can, or cannot, be given an explicit upload permission. */
    juce::String reason;
    /** The saved permission's id, only for a permission saved for this context. */
    juce::String grantId;
    engine::Chunk::Key key;
    std::uint64_t hash = 0;
    /** The size of its chunk wire message: the payload plus the 33-byte header. */
    std::int64_t wireBytes = 0;
    bool eligible = false;
};

/** The upload-permission review: which of this computer's retained recording versions could be given an
    explicit upload permission, and why the others cannot. The review only reads; nothing in this system saves
    a permission, so a confirmation always reports that none was saved. */
struct CloudUploadPermissions
{
    static constexpr int maxRows = 16384;
    static constexpr int wireHeaderBytes = 33;

    /** The review as the processor built it for one upload context. */
    struct Preview
    {
        juce::File folder;
        juce::String accountId;
        juce::String projectId;
        juce::String epochId;
        std::uint64_t generation = 0;
        std::vector<CloudUploadReviewRow> rows;
        /** Empty when the review was built; otherwise why not (the rows are then empty). */
        juce::String message;
    };

    struct Result
    {
        bool saved = false;
        std::int32_t savedCount = 0;
        juce::String message;
    };

    using PreviewCallback = std::function<void (Preview)>;
    using ResultCallback = std::function<void (Result)>;

    /** One version as the own store holds it, before it is assessed. */
    struct Version
    {
        engine::Chunk::Key key;
        std::uint64_t hash = 0;
        std::int64_t wireBytes = 0;
    };

    struct Texts
    {
        static constexpr const char* accountChanged = "The account changed. Review the recordings again.";
        static constexpr const char* tooLarge = "This cache exceeds the bounded permission review size. No "
                                                "recordings were selected or changed.";
        static constexpr const char* signIn =
            "Sign in and choose the cloud project before reviewing upload permissions.";
        static constexpr const char* closing = "The instance is closing; no permission was saved.";
        static constexpr const char* notConfirmed = "No permission was confirmed.";
        static constexpr const char* unavailable =
            "Uploading older recordings is not available yet. No permission was saved.";

        static constexpr const char* historyUnreadable = "Recording history is unreadable; recover metadata first";
        static constexpr const char* notEligible = "Imported or peer audio is not eligible";
        static constexpr const char* copied = "Copied recordings retain their source restrictions";
        static constexpr const char* olderAttribution = "Older cache attribution cannot be separated safely";
        static constexpr const char* recordedHere = "Already recorded under this account";
        static constexpr const char* recordedElsewhere = "Recorded under another account";
        static constexpr const char* permissionSaved = "Permission already saved";
        static constexpr const char* otherContext =
            "Upload permission already belongs to another account or project context";
        static constexpr const char* permissionRequired =
            "Original contributor unknown; explicit upload permission required";
    };

    /** The rows of the review, in the order of the versions, each id once, each with the first reason that
        applies given the folder's provenance, saved permissions, ownership files and marker, and the account,
        project and epoch the review is for. Reads only (bounded: 256 ownership files and 16 MiB in all, one
        grants file and one marker of 8 MiB each). Any thread. */
    static std::vector<CloudUploadReviewRow> assess (const juce::File& folder, const std::vector<Version>& versions,
                                                     const juce::String& accountId, const juce::String& projectId,
                                                     const juce::String& epochId);

    /** The confirmation's outcome: it never saves. */
    static Result confirmationResult (bool shuttingDown, bool confirmed);
};

} // namespace kestrove::rewrite
