// Discovery on the wire, only inside network namespaces this test makes: each gets a default route on its own
// eth0, so multicast and broadcast stay on the lab's bridge.

#include "engine/rtc/BeaconSocket.h"
#include "support/NetNamespace.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <future>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrove::rewrite::engine
{
namespace
{
/** Runs the call on a thread moved into the namespace; threads it starts (the discovery thread) and sockets
    it opens stay in that namespace. */
template<typename Call>
auto inNamespace (const juce::String& ns, Call call)
{
    // setns moves just the calling thread, so the call gets a thread of its own and the test
    // thread stays where it was. The async policy matters: a deferred call would run inside get(),
    // on the test thread. get() waits for the end and passes on the result or the exception.
    return std::async (std::launch::async,
                       [ns, call]
                       {
                           const int fd = ::open (("/var/run/netns/" + ns).toRawUTF8(), O_RDONLY | O_CLOEXEC);
                           const bool entered = fd >= 0 && ::setns (fd, CLONE_NEWNET) == 0;
                           // The descriptor is needed for setns alone; the thread stays in the
                           // namespace after it is closed.
                           if (fd >= 0)
                               ::close (fd);
                           // Going on regardless would open the sockets on the machine's own
                           // network, outside the lab.
                           if (! entered)
                               throw std::runtime_error ("cannot enter " + ns.toStdString());
                           return call();
                       })
        .get();
}

// One player on the network: a registry and the socket that fills it. Everything it announces
// derives from n, so for n = 2 the nonce is 1002, the signal port 40002 and the name "Player 2",
// and no instance can take another's beacon for its own.
struct Instance
{
    explicit Instance (int n) : registry ({}, LanPeerRegistry::defaultTtlMs, LanPeerRegistry::defaultCapacity)
    {
        socket.beacon.peerId.fill ((std::uint8_t) n);
        socket.beacon.nonce = (std::uint32_t) (1000 + n);
        socket.beacon.signalPort = (std::uint16_t) (40000 + n);
        socket.beacon.name = "Player " + juce::String (n);
    }

    juce::StringArray names() const
    {
        juce::StringArray out;
        for (const auto& peer : registry.snapshot())
            out.add (peer.name + "@" + peer.address + ":" + juce::String (peer.port));
        return out;
    }

    LanPeerRegistry registry;
    // Declared after the registry, so that the registry exists when it is passed in and is
    // destroyed after the socket.
    BeaconSocket socket { registry };
};

TEST (LanBeaconSocket, InstancesInThreeNamespacesListEachOther)
{
    if (const auto why = testing::NetNamespaces::unavailableReason(); why.isNotEmpty())
        GTEST_SKIP() << why;
    testing::NetNamespaces lab ({ "a", "b", "c" });
    ASSERT_TRUE (lab.ready());
    const juce::StringArray hosts { "a", "b", "c" };
    // Held by pointer, so an instance keeps its address when the vector grows while its discovery
    // thread is running.
    std::vector<std::unique_ptr<Instance>> instances;
    for (int i = 0; i < 3; ++i)
    {
        ASSERT_TRUE (lab.addDefaultRoute (hosts[i]));
        instances.push_back (std::make_unique<Instance> (i + 1));
        inNamespace (lab.namespaceOf (hosts[i]),
                     [&]
                     {
                         instances.back()->socket.start();
                         return 0;
                     });
    }

    for (int i = 0; i < 3; ++i)
    {
        // Two entries are the two other players; an instance does not list itself.
        ASSERT_TRUE (testing::waitUntil ([&] { return instances[(std::size_t) i]->registry.snapshot().size() == 2; }))
            << i << ": " << instances[(std::size_t) i]->names().joinIntoString (", ");
        for (int j = 0; j < 3; ++j)
            if (j != i)
            {
                // Index j belongs to instance j + 1, whose port is 40000 + (j + 1). For j = 1 the
                // entry is "Player 2", the address of host b and port 40002.
                EXPECT_TRUE (instances[(std::size_t) i]->names().contains ("Player " + juce::String (j + 1) + "@" +
                                                                           lab.addressOf (hosts[j]) + ":" +
                                                                           juce::String (40001 + j)));
            }
    }
    for (auto& instance : instances)
        instance->socket.stop();
}

TEST (LanBeaconSocket, WithThePortTakenNeitherSendsNorListsAndRecoversOnceItIsFree)
{
    if (const auto why = testing::NetNamespaces::unavailableReason(); why.isNotEmpty())
        GTEST_SKIP() << why;
    testing::NetNamespaces lab ({ "a", "b" });
    ASSERT_TRUE (lab.ready());
    ASSERT_TRUE (lab.addDefaultRoute ("a"));
    ASSERT_TRUE (lab.addDefaultRoute ("b"));

    Instance blocked (1), other (2);
    // Bound without address reuse, so the discovery receiver cannot share it.
    const int holder = inNamespace (lab.namespaceOf ("a"),
                                    [&]
                                    {
                                        const int fd = ::socket (AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                                        sockaddr_in any {};
                                        any.sin_family = AF_INET;
                                        any.sin_port = htons (LanBeacon::udpPort);
                                        if (::bind (fd, (sockaddr*) &any, sizeof (any)) != 0)
                                            return -1;
                                        // Started after the bind succeeded, so the very first
                                        // attempt of the receiver already finds the port taken.
                                        blocked.socket.start();
                                        return fd;
                                    });
    ASSERT_GE (holder, 0);
    inNamespace (lab.namespaceOf ("b"),
                 [&]
                 {
                     other.socket.start();
                     return 0;
                 });

    // Three beacons from the free side give the blocked side time to send or list something, if it
    // were going to. Without its receiver it must stay silent as well as deaf, which is why the
    // other list is empty too.
    ASSERT_TRUE (testing::waitUntil ([&] { return other.socket.getSentCount() >= 3; }));
    EXPECT_EQ (blocked.socket.getSentCount(), 0);
    EXPECT_TRUE (blocked.registry.snapshot().empty());
    EXPECT_TRUE (other.registry.snapshot().empty());

    ::close (holder);
    // Closing the holder frees the port. Nobody calls start() again: the running socket has to
    // notice by itself and begin to send.
    ASSERT_TRUE (testing::waitUntil ([&] { return blocked.socket.getSentCount() >= 1; }, 1000))
        << "the receiver is rebuilt every 100 ms";
    EXPECT_TRUE (testing::waitUntil ([&] { return blocked.registry.snapshot().size() == 1; }));
    EXPECT_TRUE (testing::waitUntil ([&] { return other.registry.snapshot().size() == 1; }));
    blocked.socket.stop();
    other.socket.stop();
}
} // namespace
} // namespace kestrove::rewrite::engine
