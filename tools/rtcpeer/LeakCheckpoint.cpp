#include "rtcpeer/LeakCheckpoint.h"

#include <gst/gst.h>

#include <map>

namespace kestrove::rewrite::rtcpeer
{
namespace
{
GstTracer* leaksTracer()
{
    GstTracer* found = nullptr;
    GList* tracers = gst_tracing_get_active_tracers();
    for (GList* t = tracers; t != nullptr; t = t->next)
        if (found == nullptr && juce::String (G_OBJECT_TYPE_NAME (t->data)) == "GstLeaksTracer")
            found = GST_TRACER (gst_object_ref (t->data));
    g_list_free_full (tracers, gst_object_unref);
    return found;
}

// Each checkpoint only lists what changed since the one before, so the balance is kept across calls:
// (type, address) -> objects created there minus objects destroyed there since tracking started.
std::map<std::pair<juce::String, juce::String>, int>& balance()
{
    static std::map<std::pair<juce::String, juce::String>, int> kept;
    return kept;
}
} // namespace

void startLeakTracking()
{
    balance().clear();
    if (auto* tracer = leaksTracer())
    {
        g_signal_emit_by_name (tracer, "activity-start-tracking");
        gst_object_unref (tracer);
    }
}

juce::String leakedSinceStart (int& count)
{
    count = 0;
    auto* tracer = leaksTracer();
    if (tracer == nullptr)
        return "untracked";

    GstStructure* checkpoint = nullptr;
    g_signal_emit_by_name (tracer, "activity-get-checkpoint", &checkpoint);
    gst_object_unref (tracer);
    if (checkpoint == nullptr)
        return "untracked";

    // The checkpoint lists objects created and objects destroyed since the last one; what was created and
    // not destroyed again is still alive.
    auto tally = [&] (const char* list, int step)
    {
        const GValue* entries = gst_structure_get_value (checkpoint, list);
        for (guint i = 0; entries != nullptr && i < gst_value_list_get_size (entries); ++i)
        {
            const GstStructure* entry = gst_value_get_structure (gst_value_list_get_value (entries, i));
            gpointer address = nullptr;
            gst_structure_get (entry, "address", G_TYPE_POINTER, &address, nullptr);
            balance()[{ gst_structure_get_string (entry, "type-name"),
                      juce::String::toHexString ((juce::pointer_sized_int) address) }] += step;
        }
    };
    tally ("objects-created-list", 1);
    tally ("objects-removed-list", -1);

    std::map<juce::String, int> byType;
    for (const auto& [key, n] : balance())
        if (n > 0)
        {
            byType[key.first] += n;
            count += n;
        }
    gst_structure_free (checkpoint);

    juce::String types;
    for (const auto& [type, n] : byType)
        types << type << ":" << n << ",";
    return types.isEmpty() ? "none" : types.dropLastCharacters (1);
}

} // namespace kestrove::rewrite::rtcpeer
