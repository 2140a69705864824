// The module's VST3 entry point. JUCE's wrapper registers one component class (the audio effect "Tavorine")
// and its edit controller; its own entry point is compiled under another name (see CMakeLists.txt) and this
// factory wraps it, listing its classes unchanged, in their order, and adding the MIDI-capture edition
// "Tavorine MIDI" after them: the same processor and wrapper, listed as an instrument so that a DAW offers it on
// instrument tracks, built with the edition flag set.
//
// Both classes live in this one module so that all the instances of a DAW project share one process-wide
// session registry and the MIDI edition's tracks find their Hub.

#include "plugin/ModuleEditions.h"

#include <juce_audio_processors/juce_audio_processors.h>

// The SDK's interface declarations only; their IIDs are defined once, in JUCE's code.
#define JUCE_VST3HEADERS_INCLUDE_HEADERS_ONLY 1
#include <juce_audio_processors/format_types/juce_VST3Headers.h>
#undef JUCE_VST3HEADERS_INCLUDE_HEADERS_ONLY

#include <atomic>
#include <cstring>

// JUCE's entry point, renamed when its wrapper is compiled.
extern "C" Steinberg::IPluginFactory* PLUGIN_API tavorineJuceClassFactory();

namespace kestrove::rewrite::editions
{
namespace
{
using namespace Steinberg;

// The MIDI edition's class id: the key a saved DAW project names the instance by. Never change it.
const FUID midiEditionClassId (0x5478766D, 0x4D494449, 0x56786E71, 0x477A774D);

// What hosts file the MIDI edition under: an instrument, which a DAW puts on an instrument track and feeds the
// track's MIDI through the event input bus the processor asks for.
constexpr const char* midiEditionSubCategories = "Instrument";

void copyText (char8* into, const char8* from, size_t size)
{
    std::strncpy (into, from, size - 1);
    into[size - 1] = 0;
}

class EditionFactory final : public IPluginFactory3
{
public:
    explicit EditionFactory (IPluginFactory3* wrapped) : inner (wrapped)
    {
        innerCount = inner->countClasses();
        // The audio effect's component class: what the MIDI edition is built as, and where its vendor and
        // version strings come from so that both classes always carry the same ones.
        for (int32 i = 0; i < innerCount; ++i)
        {
            PClassInfo2 info;
            if (inner->getClassInfo2 (i, &info) == kResultOk && std::strcmp (info.category, kVstAudioEffectClass) == 0)
            {
                std::memcpy (effectClassId, info.cid, sizeof (TUID));
                midiInfo = info;
                haveEffectClass = true;
                break;
            }
        }
        midiEditionClassId.toTUID (midiInfo.cid);
        copyText (midiInfo.name, midiEditionName, PClassInfo::kNameSize);
        copyText (midiInfo.subCategories, midiEditionSubCategories, PClassInfo2::kSubCategoriesSize);
        midiInfo.classFlags = 0;
        midiInfoW.fromAscii (midiInfo);
    }

    ~EditionFactory() { inner->release(); }

    tresult PLUGIN_API queryInterface (const TUID iid, void** obj) override
    {
        if (obj == nullptr)
            return kInvalidArgument;
        if (FUnknownPrivate::iidEqual (iid, IPluginFactory3::iid) ||
            FUnknownPrivate::iidEqual (iid, IPluginFactory2::iid) ||
            FUnknownPrivate::iidEqual (iid, IPluginFactory::iid) || FUnknownPrivate::iidEqual (iid, FUnknown::iid))
        {
            addRef();
            *obj = static_cast<IPluginFactory3*> (this);
            return kResultOk;
        }
        *obj = nullptr;
        return kNoInterface;
    }

    uint32 PLUGIN_API addRef() override { return (uint32) ++refCount; }

    uint32 PLUGIN_API release() override;

    tresult PLUGIN_API getFactoryInfo (PFactoryInfo* info) override { return inner->getFactoryInfo (info); }

    int32 PLUGIN_API countClasses() override { return innerCount + (haveEffectClass ? 1 : 0); }

    // JUCE's factory reads its class list unchecked: an index past the end never reaches it.
    tresult PLUGIN_API getClassInfo (int32 index, PClassInfo* info) override
    {
        if (index < 0 || index >= countClasses())
            return kInvalidArgument;
        if (! isMidiEdition (index))
            return inner->getClassInfo (index, info);
        if (info == nullptr)
            return kInvalidArgument;
        std::memcpy (info, &midiInfo, sizeof (PClassInfo));
        return kResultOk;
    }

    tresult PLUGIN_API getClassInfo2 (int32 index, PClassInfo2* info) override
    {
        if (index < 0 || index >= countClasses())
            return kInvalidArgument;
        if (! isMidiEdition (index))
            return inner->getClassInfo2 (index, info);
        if (info == nullptr)
            return kInvalidArgument;
        std::memcpy (info, &midiInfo, sizeof (PClassInfo2));
        return kResultOk;
    }

    tresult PLUGIN_API getClassInfoUnicode (int32 index, PClassInfoW* info) override
    {
        if (index < 0 || index >= countClasses())
            return kInvalidArgument;
        if (! isMidiEdition (index))
            return inner->getClassInfoUnicode (index, info);
        if (info == nullptr)
            return kInvalidArgument;
        std::memcpy (info, &midiInfoW, sizeof (PClassInfoW));
        return kResultOk;
    }

    tresult PLUGIN_API createInstance (FIDString cid, FIDString iid, void** obj) override
    {
        if (cid == nullptr || ! haveEffectClass || ! FUnknownPrivate::iidEqual (cid, midiInfo.cid))
            return inner->createInstance (cid, iid, obj);
        // The wrapper builds its processor inside this call, on this thread.
        const ScopedMidiEditionRequest edition;
        return inner->createInstance (reinterpret_cast<FIDString> (effectClassId), iid, obj);
    }

    tresult PLUGIN_API setHostContext (FUnknown* context) override { return inner->setHostContext (context); }

private:
    bool isMidiEdition (int32 index) const noexcept { return haveEffectClass && index == innerCount; }

    std::atomic<int> refCount { 1 };
    IPluginFactory3* const inner;
    int32 innerCount = 0;
    bool haveEffectClass = false;
    TUID effectClassId {};
    PClassInfo2 midiInfo;
    PClassInfoW midiInfoW;
};

// One factory per loaded module, as hosts expect: each GetPluginFactory call hands out another reference.
EditionFactory* moduleFactory = nullptr;

uint32 PLUGIN_API EditionFactory::release()
{
    const auto left = --refCount;
    if (left == 0)
    {
        if (moduleFactory == this)
            moduleFactory = nullptr;
        delete this;
    }
    return (uint32) left;
}
} // namespace
} // namespace kestrove::rewrite::editions

extern "C" SMTG_EXPORT_SYMBOL Steinberg::IPluginFactory* PLUGIN_API GetPluginFactory()
{
    using namespace kestrove::rewrite::editions;
    if (moduleFactory != nullptr)
    {
        moduleFactory->addRef();
        return moduleFactory;
    }
    auto* juceFactory = tavorineJuceClassFactory();
    if (juceFactory == nullptr)
        return nullptr;
    Steinberg::IPluginFactory3* wrapped = nullptr;
    const auto found =
        juceFactory->queryInterface (Steinberg::IPluginFactory3::iid, reinterpret_cast<void**> (&wrapped));
    juceFactory->release();
    if (found != Steinberg::kResultOk || wrapped == nullptr)
        return nullptr;
    moduleFactory = new EditionFactory (wrapped);
    return moduleFactory;
}
