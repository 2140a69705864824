#include "rtcpeer/LeakCheckpoint.h"

#include <gst/gst.h>

#include <map>
#include <mutex>
#include <unordered_map>

namespace kestrove::rewrite::rtcpeer
{
namespace
{
// The GStreamer objects made since the mark and not yet ended, kept by tracing hooks of our own. The leaks
// tracer's activity checkpoints would say the same, but they list every object made and ended since the mark:
// millions of buffers over a few dozen connections, which took longer to list than the connections took to
// run. This keeps only what is alive, so looking costs as little as there is to report.
struct Living
{
    std::mutex mutex;
    bool recording = false;
    // Address -> whether it is a GstObject (else a mini object).
    std::unordered_map<const void*, bool> objects;

    void made (const void* object, bool isObject)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        if (recording)
            objects[object] = isObject;
    }

    void ended (const void* object)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        objects.erase (object);
    }
};

Living& living()
{
    static Living kept;
    return kept;
}

void objectMade (GObject*, GstClockTime, GstObject* object)
{
    living().made (object, true);
}
void objectEnded (GObject*, GstClockTime, GstObject* object)
{
    living().ended (object);
}
void miniObjectMade (GObject*, GstClockTime, GstMiniObject* object)
{
    living().made (object, false);
}
void miniObjectEnded (GObject*, GstClockTime, GstMiniObject* object)
{
    living().ended (object);
}

struct LivingTracer
{
    GstTracer parent;
};
struct LivingTracerClass
{
    GstTracerClass parent;
};
G_DEFINE_TYPE (LivingTracer, living_tracer, GST_TYPE_TRACER)
void living_tracer_class_init (LivingTracerClass*) {}
void living_tracer_init (LivingTracer*) {}

// Hooks only run while GStreamer's tracing is on, which GST_TRACERS turns on; without it nothing is tracked.
bool tracingActive()
{
    GList* tracers = gst_tracing_get_active_tracers();
    const bool any = tracers != nullptr;
    g_list_free_full (tracers, gst_object_unref);
    return any;
}

void hookOnce()
{
    static std::once_flag once;
    std::call_once (once,
                    []
                    {
                        // Lives as long as the process: the hooks hold on to it.
                        auto* tracer = GST_TRACER (g_object_new (living_tracer_get_type(), nullptr));
                        gst_tracing_register_hook (tracer, "object-created", G_CALLBACK (objectMade));
                        gst_tracing_register_hook (tracer, "object-destroyed", G_CALLBACK (objectEnded));
                        gst_tracing_register_hook (tracer, "mini-object-created", G_CALLBACK (miniObjectMade));
                        gst_tracing_register_hook (tracer, "mini-object-destroyed", G_CALLBACK (miniObjectEnded));
                    });
}
} // namespace

void startLeakTracking()
{
    if (! tracingActive())
        return;
    hookOnce();
    auto& l = living();
    const std::lock_guard<std::mutex> lock (l.mutex);
    l.objects.clear();
    l.recording = true;
}

juce::String leakedSinceStart (int& count)
{
    count = 0;
    auto& l = living();
    std::map<juce::String, int> byType;
    {
        // Held while the objects are read: an object's end waits in its hook, before its memory goes.
        const std::lock_guard<std::mutex> lock (l.mutex);
        if (! l.recording)
            return "untracked";
        for (const auto& [address, isObject] : l.objects)
        {
            // As the leaks tracer does, objects that say they may outlive everything (GStreamer's singletons
            // and caches) are not counted.
            const char* type = nullptr;
            if (isObject)
            {
                auto* object = (GstObject*) address;
                if (GST_OBJECT_FLAG_IS_SET (object, GST_OBJECT_FLAG_MAY_BE_LEAKED))
                    continue;
                type = G_OBJECT_TYPE_NAME (object);
            }
            else
            {
                auto* object = (GstMiniObject*) address;
                if (GST_MINI_OBJECT_FLAG_IS_SET (object, GST_MINI_OBJECT_FLAG_MAY_BE_LEAKED))
                    continue;
                type = g_type_name (GST_MINI_OBJECT_TYPE (object));
            }
            ++byType[type];
            ++count;
        }
    }

    juce::String types;
    for (const auto& [type, n] : byType)
        types << type << ":" << n << ",";
    return types.isEmpty() ? "none" : types.dropLastCharacters (1);
}

void endLeakTracking()
{
    auto& l = living();
    const std::lock_guard<std::mutex> lock (l.mutex);
    l.recording = false;
    l.objects.clear();
}

} // namespace kestrove::rewrite::rtcpeer
