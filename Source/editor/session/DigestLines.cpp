/*
 * Turns digest entries into the rows the panel shows and into a text the window compares between
 * passes, and records peers' chunks as seen in the digest book. A row takes its colour from the
 * table of named slots and its bar numbers from the time signature, which is reduced to beats once
 * per build. Marking refills a slot's record from its chunk store and then trims it to the cap,
 * under the book's mutex.
 */
#include "editor/session/DigestLines.h"

#include "engine/playback/PeerSlotTable.h"
#include "hoststate/PeerDigestBook.h"

#include <algorithm>
#include <cmath>

namespace kestrove::rewrite::editor
{
namespace
{
constexpr double kDigestTicksPerBeat = 960.0;
constexpr int kLaneColours = 12;

// A beat is a quarter note: 6/8 gives 6 * 4 / 8 = 3 beats. The result is above 0, so rangeText can
// divide by it.
double barLengthOf (int numerator, int denominator)
{
    if (numerator <= 0 || denominator <= 0)
        return 4.0;
    const double bar = numerator * 4.0 / denominator;
    return std::isfinite (bar) && bar > 0.0 ? bar : 4.0;
}

// Bars count from 1 and the end is exclusive: with 4-beat bars, 4 to 12 gives floor(1) + 1 = 2 and
// ceil(3) = 3, so both bars are named, while 4 to 8 gives "bar 2". An empty range at beat 4 also
// reads "bar 2".
juce::String rangeText (double start, double end, double bar)
{
    const auto first = (juce::int64) std::floor (start / bar) + 1;
    const auto last = (juce::int64) std::ceil (end / bar);
    if (first < last)
        return "bars " + juce::String (first) + juce::String::fromUTF8 ("\xe2\x80\x93") + juce::String (last);
    return "bar " + juce::String (first);
}

void keepNewest (PeerDigestBook::Slot& record)
{
    const auto n = (int) record.seen.size();
    if (n <= kMaxSeenPerSlot)
        return;
    std::vector<double> ends;
    ends.reserve ((size_t) n);
    for (const auto& [key, mark] : record.seen)
        ends.push_back (key.tickEnd / kDigestTicksPerBeat);
    std::sort (ends.begin(), ends.end());
    // With 8195 records the index is 2, so the third-smallest end becomes the cut. Records ending
    // at or before it go, ties included, so fewer than the cap can remain.
    const double w = ends[(size_t) (n - kMaxSeenPerSlot - 1)];
    for (auto it = record.seen.begin(); it != record.seen.end();)
        it = it->first.tickEnd / kDigestTicksPerBeat <= w ? record.seen.erase (it) : std::next (it);
    record.floor = w;
}
} // namespace

std::array<int, 6> digestColourTable (const std::array<juce::String, 6>& names)
{
    std::array<int, 6> colours {};
    int next = 0;
    for (size_t slot = 1; slot < names.size(); ++slot)
        if (names[slot].isNotEmpty())
            colours[slot] = next++ % kLaneColours;
    return colours;
}

std::vector<shell::digest::DigestLine> buildDigestLines (const std::vector<engine::DigestEntry>& entries,
                                                         const std::array<juce::String, 6>& names, int numerator,
                                                         int denominator)
{
    const auto colours = digestColourTable (names);
    const double bar = barLengthOf (numerator, denominator);
    std::vector<shell::digest::DigestLine> lines;
    lines.reserve (entries.size());
    for (const auto& e : entries)
    {
        const bool known = e.slot >= 0 && e.slot <= 5;
        const auto name =
            known && names[(size_t) e.slot].isNotEmpty() ? names[(size_t) e.slot] : "Peer " + juce::String (e.slot);
        // Adding the colour count keeps a negative slot in range: -3 gives -4, then 8.
        const int colour =
            known ? colours[(size_t) e.slot] : (((e.slot - 1) % kLaneColours) + kLaneColours) % kLaneColours;
        shell::digest::DigestLine line;
        line.slot = e.slot;
        line.colourIndex = juce::jlimit (0, kLaneColours - 1, colour);
        line.text = name + " updated " + rangeText (e.startBeat, e.endBeat, bar) + " " +
                    juce::String::fromUTF8 ("\xc2\xb7") + " " + juce::String (e.count) +
                    (e.count == 1 ? " take" : " takes");
        line.startBeat = (float) e.startBeat;
        line.endBeat = (float) e.endBeat;
        lines.push_back (std::move (line));
    }
    return lines;
}

// Names are left out, so a rename alone does not change it. No entries give an empty text, which
// runDigestDuty takes as nothing to show.
juce::String digestSignature (const std::vector<engine::DigestEntry>& entries)
{
    juce::String signature;
    for (const auto& e : entries)
        signature << e.slot << ":" << juce::String (e.startBeat, 3) << "-" << juce::String (e.endBeat, 3) << "x"
                  << e.count << "|";
    return signature;
}

void markAllDigestChunksSeen (PeerDigestBook& book, PeerSlotTable& slots)
{
    const std::lock_guard<std::mutex> lock (book.mutex);
    for (const auto& slot : slots.snapshot())
    {
        if (slot.slotId < 1 || slot.slotId > PeerDigestBook::slotCount || slot.store == nullptr)
            continue;
        std::vector<engine::ChunkStore::IndexEntry> rows;
        slot.store->keysOfPeer ((std::uint32_t) slot.slotId, rows);
        if (rows.empty())
            continue;
        auto& record = book.slot (slot.slotId);
        // The record is rebuilt rather than merged, so marks of chunks the store no longer holds
        // go. The watermark starts from its old value and can only rise.
        record.seen.clear();
        double highest = record.watermark;
        for (const auto& row : rows)
        {
            record.seen[row.key] = (std::int32_t) (std::uint32_t) row.contentHash;
            highest = std::max (highest, row.key.tickEnd / kDigestTicksPerBeat);
        }
        record.floor = 0.0;
        record.watermark = highest;
        keepNewest (record);
    }
}
} // namespace kestrove::rewrite::editor
