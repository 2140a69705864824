#!/usr/bin/env bash
# Feeds scripts/check-layers a small clean tree and, one at a time, each kind of include it must refuse;
# every refusal must name the offending file and line.
set -euo pipefail

check_layers="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

make_clean_tree() {
    local src="$1/Source"
    mkdir -p "$src/engine/chunks" "$src/engine/rtc" "$src/engine/wire" "$src/plugin" "$src/editor" \
        "$src/shell/header" "$src/widgets" "$src/tokens"
    printf '#pragma once\n#include <juce_core/juce_core.h>\n#include <vector>\n' > "$src/engine/chunks/Chunk.h"
    printf '#include "engine/chunks/Chunk.h"\n#include <opus.h>\n' > "$src/engine/chunks/AudioChunkPayload.cpp"
    printf '#pragma once\n#include "engine/chunks/Chunk.h"\n#include <gst/gst.h>\n' > "$src/engine/rtc/GstRtcCore.h"
    printf '#include "engine/chunks/Chunk.h"\n#include <juce_audio_formats/juce_audio_formats.h>\n' > "$src/engine/wire/Sender.cpp"
    printf '#pragma once\n#include <juce_gui_basics/juce_gui_basics.h>\n' > "$src/tokens/Tokens.h"
    printf '#pragma once\n#include "tokens/Tokens.h"\n' > "$src/widgets/Button.h"
    printf '#pragma once\n#include "widgets/Button.h"\n' > "$src/shell/header/HeaderBar.h"
    printf '#pragma once\n#include "shell/header/HeaderBar.h"\n#include "engine/chunks/Chunk.h"\n' > "$src/editor/PluginEditor.h"
    printf '#pragma once\n#include "engine/chunks/Chunk.h"\n#include <juce_audio_processors/juce_audio_processors.h>\n' > "$src/plugin/PluginProcessor.h"
    printf '#include "plugin/PluginProcessor.h"\n#include "editor/PluginEditor.h"\n' > "$src/plugin/PluginProcessor.cpp"
}

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

make_clean_tree "$work/clean"
if ! out="$(bash "$check_layers" "$work/clean" 2>&1)"; then
    fail "the clean tree was refused: $out"
fi

# file (under Source/), line appended to it, expected line number in the report
cases=(
    "engine/wire/Sender.cpp|#include \"plugin/PluginProcessor.h\"|3"
    "engine/wire/Sender.cpp|#include <juce_gui_basics/juce_gui_basics.h>|3"
    "engine/chunks/Chunk.h|#include <juce_audio_processors/juce_audio_processors.h>|4"
    "plugin/PluginProcessor.cpp|#include \"shell/header/HeaderBar.h\"|3"
    "plugin/PluginProcessor.h|#include \"widgets/Button.h\"|4"
    "plugin/PluginProcessor.cpp|#include \"tokens/Tokens.h\"|3"
    "widgets/Button.h|#include \"shell/header/HeaderBar.h\"|3"
    "tokens/Tokens.h|#include \"widgets/Button.h\"|3"
    "tokens/Tokens.h|#include \"shell/header/HeaderBar.h\"|3"
    "engine/wire/Sender.cpp|#include <gst/gst.h>|3"
    "plugin/PluginProcessor.cpp|#include <glib.h>|3"
    "engine/wire/Sender.cpp|#include <opus.h>|3"
    "plugin/PluginProcessor.cpp|#include <FLAC/stream_encoder.h>|3"
    "plugin/PluginProcessor.cpp|#include \"tools/playhead/ScriptedPlayHead.h\"|3"
    "engine/chunks/AudioChunkPayload.cpp|#include \"../tests/support/LogWatch.h\"|3"
    "plugin/PluginProcessor.cpp|#include \"support/TestEnvironment.h\"|3"
)

for entry in "${cases[@]}"; do
    IFS='|' read -r file include line <<< "$entry"
    tree="$work/case-$RANDOM$RANDOM"
    make_clean_tree "$tree"
    echo "$include" >> "$tree/Source/$file"
    if out="$(bash "$check_layers" "$tree" 2>&1)"; then
        fail "not refused: $include in $file"
    elif [[ "$out" != *"Source/$file:$line:"* ]]; then
        fail "refused without naming Source/$file:$line for $include: $out"
    fi
done

if [ "$failures" -gt 0 ]; then
    echo "$failures case(s) failed"
    exit 1
fi
echo "all ${#cases[@]} violations refused, the clean tree passed"
