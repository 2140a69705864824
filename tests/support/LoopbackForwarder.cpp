#include "support/LoopbackForwarder.h"

namespace kestrove::rewrite::testing
{
namespace
{
constexpr int startupTimeoutMs = labWaitMs; // a bound for a forwarder that hung

// Threads per connection and direction; a direction that ends shuts both sockets, so neither side waits on a
// half-open pair. It ends when its standard input closes (the LabProcess goes).
constexpr const char* forwarderScript = R"PY(
import socket, sys, threading
target = sys.argv[1]
ports = [int(p) for p in sys.argv[2:]]

def pump(source, sink):
    try:
        while True:
            data = source.recv(65536)
            if not data:
                break
            sink.sendall(data)
    except OSError:
        pass
    for s in (source, sink):
        try:
            s.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

def serve(listener, port):
    while True:
        client, _ = listener.accept()
        try:
            upstream = socket.create_connection((target, port), timeout=10)
            upstream.settimeout(None)
        except OSError:
            client.close()
            continue
        threading.Thread(target=pump, args=(client, upstream), daemon=True).start()
        threading.Thread(target=pump, args=(upstream, client), daemon=True).start()

listeners = []
for port in ports:
    listener = socket.socket()
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(64)
    listeners.append((listener, port))
for listener, port in listeners:
    threading.Thread(target=serve, args=(listener, port), daemon=True).start()
print("forwarding", flush=True)
sys.stdin.read()
)PY";
} // namespace

LoopbackForwarder::LoopbackForwarder (const NetNamespaces& lab, const juce::String& host,
                                      const juce::String& targetHost, const std::vector<int>& ports)
{
    juce::StringArray command { "/usr/bin/python3", "-c", forwarderScript, lab.addressOf (targetHost) };
    for (const auto port : ports)
        command.add (juce::String (port));
    process = lab.start (host, command);
    isReady = process != nullptr && process->waitForLine ("forwarding", startupTimeoutMs).isNotEmpty();
}
} // namespace kestrove::rewrite::testing
