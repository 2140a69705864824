#pragma once

#include "editor/window/EditorReaders.h"
#include "shell/digest/DigestLine.h"

#include <array>
#include <vector>

namespace kestrove::rewrite
{
class PeerSlotTable;
struct PeerDigestBook;
} // namespace kestrove::rewrite

namespace kestrove::rewrite::editor
{
// The most seen-chunk records one peer keeps after a dismissal (older ones fold into the floor).
constexpr int kMaxSeenPerSlot = 8192;

// The lane colour of each peer slot 0..5 for the digest: the named slots 1..5 in order get 0, 1, 2, ...; the
// others 0. `names[s]` is slot s's display name (index 0 unused).
std::array<int, 6> digestColourTable (const std::array<juce::String, 6>& names);

// The digest rows of the entries: "<name> updated bars A–B · N takes" with bars of num x 4 / den beats (4 when
// that is not above 0), the name "Peer <slot>" when the slot has none.
std::vector<shell::digest::DigestLine> buildDigestLines (const std::vector<engine::DigestEntry>& entries,
                                                         const std::array<juce::String, 6>& names, int numerator,
                                                         int denominator);

// "slot:start-endxcount|" per entry, beats with three decimals: what the window compares between passes.
juce::String digestSignature (const std::vector<engine::DigestEntry>& entries);

// Records every chunk each peer slot holds now as seen (a slot whose store is empty keeps its records), so that
// the next digest lists only what arrives after this moment. At most kMaxSeenPerSlot records stay per slot; the
// oldest by end beat fold into the slot's floor. Holds the book's mutex for the whole call.
void markAllDigestChunksSeen (PeerDigestBook& book, PeerSlotTable& slots);
} // namespace kestrove::rewrite::editor
