// The window through an outage of the path between two sessions: two hosts of the built module, each in a network
// namespace of its own, reach each other through a router whose path line can drop every packet. A records a long
// take; a few beats in, the path goes for ten seconds and comes back. B's window says that it waits for a while
// nothing is heard and that a is back once it is, neither lane goes offline, and every chunk of the take, those
// recorded during the outage too, reaches B, which plays the take back exactly.

#include "host/WindowLab.h"
#include "support/PathLine.h"

namespace kestrove::rewrite::testing
{
namespace
{
using namespace window_lab;

// Long enough that the path is back while A still records, however slowly a loaded machine shows the notice.
constexpr int kOutageTakeBeats = 64;
constexpr juce::uint32 kOutageMs = 10000;
// B's playlist draws this many beats of the take before the path goes: the take is flowing to B.
constexpr int kBeatsBeforeOutage = 2;
// How long the path stays gone beyond the ten seconds at most while B's window is looked at.
constexpr int kLookMs = 2000;

/** Where the window's newest notice stands, and its neighbour above, as the twin lays them out: the title line of
    each, whose text tells the notices apart. */
class NoticeProbe
{
public:
    explicit NoticeProbe (TwinWindow& twinToUse) : twin (twinToUse), toasts (twin.editor->getToasts())
    {
        toasts.setReduceMotion (true); // where each stands once it slid in
    }

    /** The title line of `spec` standing newest, or just above `newer` when there is one. */
    juce::Rectangle<int> titleLine (const shell::ToastStack::Spec& spec, const shell::ToastStack::Spec* newer)
    {
        const auto ids = show (spec, newer);
        const auto card = twin.areaOf (*toasts.findToast (ids.front()));
        hide (ids);
        return { card.getX() + kTextX, card.getY() + kTitleTop, widgets::KSToast::kWidth - kTextRightTrim,
                 kTitleLineHeight };
    }

    /** The twin's window with `spec` standing as titleLine() has it. */
    juce::Image rendered (const shell::ToastStack::Spec& spec, const shell::ToastStack::Spec* newer)
    {
        // The card alone, in the window's theme, where it stands in the window: its title line is the card's.
        const auto ids = show (spec, newer);
        auto& toast = *toasts.findToast (ids.front());
        toast.applyTokens (&tokens::tokensForTheme (tokens::kDefaultTheme));
        toast.setAlpha (1.0f);
        juce::Image image (juce::Image::RGB, twin.editor->getWidth(), twin.editor->getHeight(), true);
        {
            juce::Graphics g (image);
            g.setOrigin (twin.areaOf (toast).getPosition());
            toast.paintEntireComponent (g, false);
        }
        hide (ids);
        return image;
    }

private:
    std::vector<int> show (const shell::ToastStack::Spec& spec, const shell::ToastStack::Spec* newer)
    {
        std::vector<int> ids { toasts.push (spec) };
        if (newer != nullptr)
            ids.push_back (toasts.push (*newer));
        toasts.toFront (false);
        return ids;
    }

    void hide (const std::vector<int>& ids)
    {
        for (const auto id : ids)
            toasts.dismiss (id);
    }

    // The card's text column (widgets/KSToast.cpp).
    static constexpr int kTextX = 48, kTextRightTrim = 86, kTitleTop = 12, kTitleLineHeight = 16;

    TwinWindow& twin;
    shell::ToastStack& toasts;
};

// How many pixels of `area` differ clearly between the two pictures (a stroke of text, not its antialiasing).
int pixelsApart (const juce::Image& a, const juce::Image& b, juce::Rectangle<int> area)
{
    int count = 0;
    for (int y = area.getY(); y < area.getBottom(); ++y)
        for (int x = area.getX(); x < area.getRight(); ++x)
        {
            const auto p = a.getPixelAt (x, y), q = b.getPixelAt (x, y);
            count += std::abs (p.getRed() - q.getRed()) + std::abs (p.getGreen() - q.getGreen()) +
                                 std::abs (p.getBlue() - q.getBlue()) >
                             120
                         ? 1
                         : 0;
        }
    return count;
}

shell::ToastStack::Spec noticeSpec (int kind, const juce::String& title, const juce::String& body)
{
    shell::ToastStack::Spec spec;
    spec.kind = kind;
    spec.title = title;
    spec.body = body;
    return spec;
}

/** What B's window may show as its newest notice in the outage: the one looked for, told apart from the others and
    from a card without a title (a capture without any notice there matches that best). */
struct NoticeCheck
{
    /** `newer`: the notice looked for stands just above this one. */
    NoticeCheck (NoticeProbe& probe, const shell::ToastStack::Spec& expected,
                 const std::vector<juce::String>& otherTitles, const shell::ToastStack::Spec* newer = nullptr)
        : line (probe.titleLine (expected, newer)), right (probe.rendered (expected, newer))
    {
        auto blank = expected;
        blank.title = {};
        for (auto title : otherTitles)
        {
            auto other = expected;
            other.title = title;
            wrong.push_back (probe.rendered (other, newer));
        }
        wrong.push_back (probe.rendered (blank, newer));
    }

    /** Whether the capture's line reads as the expected title, far closer to it than to any other. */
    bool shownIn (const juce::Image& capture) const
    {
        if (! capture.isValid())
            return false;
        const int toRight = pixelsApart (capture, right, line);
        for (const auto& other : wrong)
            if (toRight * 2 >= pixelsApart (capture, other, line))
                return false;
        return true;
    }

    /** For a failure message: how far the capture's line is from each rendering. */
    juce::String counts (const juce::Image& capture) const
    {
        juce::String text ("pixels apart from the expected title: " +
                           juce::String (pixelsApart (capture, right, line)));
        for (const auto& other : wrong)
            text << ", from another: " << pixelsApart (capture, other, line);
        return text;
    }

    juce::Rectangle<int> line;
    juce::Image right;
    std::vector<juce::Image> wrong;
};

/** Whether a capture shows beats [from, to) of A's take on B's playlist. */
bool takeBeatsDrawn (const juce::Image& image, int from, int to)
{
    const TakeOnBsPlaylist at;
    constexpr int skipped = 2, columns = TakeOnBsPlaylist::pixelsPerBeat - skipped, perColumn = 8;
    for (int beat = from; beat < to; ++beat)
    {
        const juce::Rectangle<int> area { TakeOnBsPlaylist::headers + beat * TakeOnBsPlaylist::pixelsPerBeat + skipped,
                                          at.take.getY(), columns, at.take.getHeight() };
        if (saturatedPixels (image, area) < columns * perColumn)
            return false;
    }
    return true;
}

TEST (WindowSessionOutage, ALinkGoneForTenSecondsMidTakeIsToldInBsWindowAndTheWholeTakeArrives)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    WindowPair pair ("window-session-outage", kSourceLevel, { "a", "b", "r" });
    if (! pair.usable())
        GTEST_SKIP() << pair.whyNot();
    // A and B reach each other only through r, whose line passes every packet at once until the path goes.
    PathLine path (pair.lab, "r", { "a", "b" }, {});
    ASSERT_TRUE (path.ready());
    const auto source = noiseSource (kSourceLevel, kOutageTakeBeats + 1);
    ASSERT_TRUE (writeWav24 (pair.scratch / "noise.wav", source));

    // What B's window says, as the twin draws it; the recovery's body counts the seconds, whose digits do not
    // move the title.
    NoticeProbe probe (pair.twin);
    const auto waiting = noticeSpec (shell::ToastStack::Warning, "Waiting for a",
                                     "Their connection is interrupted. What already arrived keeps playing.");
    const auto back = noticeSpec (shell::ToastStack::Info, "a is back",
                                  "The connection recovered after 10 s. What they played meanwhile is arriving now.");
    const NoticeCheck waitingShown (probe, waiting, { "a is back", "a dropped" });
    const NoticeCheck backShown (probe, back, { "Waiting for a", "a dropped" });
    // Once a is back nobody is waited for, nor just above the recovery's notice.
    const NoticeCheck waitingAboveBack (probe, waiting, { "a is back" }, &back);

    ASSERT_TRUE (pair.open());
    ASSERT_NO_FATAL_FAILURE (pair.connectByDirectLink());
    auto& a = *pair.a;
    auto& b = *pair.b;
    const juce::String connectedLine ("PAIR: peer connected on slot 1 via ");
    const juce::String disconnectedLine ("handlePeerDisconnected ");
    const auto capture = [&] (const juce::String& name) { return loadPng (pair.folder.getChildFile (name + ".png")); };

    // A records; once B's playlist draws the take's first beats, the path goes.
    const auto playAt = juce::Time::getMillisecondCounter();
    ASSERT_FALSE (a.step ("play 0 " + juce::String (kOutageTakeBeats)).startsWith ("FAILED"));
    ASSERT_TRUE (captureUntil (b, pair.folder, "b-20-take-flowing",
                               [] (const juce::File& f)
                               { return takeBeatsDrawn (loadPng (f), 0, kBeatsBeforeOutage); }))
        << b.log();
    const auto logBefore = b.log().length();
    ASSERT_TRUE (path.down());
    const auto downAt = juce::Time::getMillisecondCounter();

    // B's window says it waits for a once a has been unheard for five seconds, and still says so as the path comes
    // back after ten: it is looked at until then, and a little longer on a machine too slow to show it in time. The
    // link's own resends back off while the path is gone, so the path stays gone no longer than that: a path back
    // much later meets the next resend only after the link was given up.
    const bool waited = captureUntil (
        b, pair.folder, "b-21-waiting", [&] (const juce::File& f) { return waitingShown.shownIn (loadPng (f)); },
        (int) kOutageMs + kLookMs);
    EXPECT_TRUE (waitUntil ([&] { return juce::Time::getMillisecondCounter() - downAt >= kOutageMs; }, kOutageMs * 2));
    ASSERT_TRUE (path.up());
    const auto upAt = juce::Time::getMillisecondCounter();
    EXPECT_TRUE (waited) << waitingShown.counts (capture ("b-21-waiting"));
    EXPECT_LT (upAt - playAt, (juce::uint32) (kOutageTakeBeats * 60000.0 / kBpm))
        << "the path came back after the take";
    std::cout << "[ measured ] the path was gone for " << upAt - downAt << " ms\n";

    // B says a is back, and no longer that it waits for a.
    EXPECT_TRUE (captureUntil (b, pair.folder, "b-23-back",
                               [&] (const juce::File& f)
                               {
                                   const auto image = loadPng (f);
                                   return backShown.shownIn (image) && ! waitingShown.shownIn (image) &&
                                          ! waitingAboveBack.shownIn (image);
                               }))
        << b.log();

    // Every beat of the take reaches B, those A recorded while the path was gone too.
    EXPECT_FALSE (a.step ("await-stopped").startsWith ("FAILED"));
    EXPECT_TRUE (captureUntil (b, pair.folder, "b-24-take-arrived",
                               [] (const juce::File& f)
                               { return TakeOnBsPlaylist().everyBeatDrawn (loadPng (f), kOutageTakeBeats); }))
        << b.log();

    // The link that was held up is the one that came back: neither side lost its peer or paired again.
    for (auto* host : { &a, &b })
    {
        EXPECT_EQ (host->logCount (connectedLine), 1) << host->log();
        EXPECT_EQ (host->logCount (disconnectedLine), 0) << host->log();
    }
    EXPECT_FALSE (b.log().substring (logBefore).contains ("] live peers 0")) << "a's lane went offline on B";
    EXPECT_GT (path.stats()["dropped"].getIntValue(), 0) << "nothing was lost while the path was gone";

    // B plays the take: A's lane is the source, sample for sample outside the joins (FLAC).
    const auto answer = b.step ("play 0 " + juce::String (kOutageTakeBeats));
    EXPECT_FALSE (b.step ("await-stopped").startsWith ("FAILED"));
    const int offset = answer.fromFirstOccurrenceOf ("frame=", false, false).getIntValue();
    EXPECT_EQ (a.finish(), 0) << a.output();
    EXPECT_EQ (b.finish(), 0) << b.output();
    const auto rendered = readWav (pair.render);
    ASSERT_GE (rendered.getNumSamples(), offset + (int) (kOutageTakeBeats * samplesPerBeat())) << b.output();
    const auto r = residualOf (rendered, offset, source, kOutageTakeBeats);
    std::cout << "[ measured ] B renders A's take through the outage: worst " << r.worstOutsideJoins
              << " outside the joins, " << r.worstInJoins << " in them\n";
    EXPECT_LT (r.worstOutsideJoins, kGridStep / 2.0f);
    EXPECT_LT (r.worstInJoins, 1e-6f);
}
} // namespace
} // namespace kestrove::rewrite::testing
