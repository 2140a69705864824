#include "engine/foundation/CurlExchange.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <mutex>

namespace kestrove::rewrite::engine
{
namespace
{
/** How often a running exchange looks at its cancel predicate and reading deadline when nothing arrives. */
constexpr int pollIntervalMs = 20;
/** Below this many bytes a second for the connection timeout's length, a reply has stalled. */
constexpr long stalledBytesPerSecond = 100;

/** The part of libcurl used here. It is opened at run time, as JUCE opens it, so that the module still loads
    on a computer without libcurl and only its requests fail. */
struct CurlApi
{
    CURLcode (*global_init) (long) = nullptr;
    CURL* (*easy_init)() = nullptr;
    CURLcode (*easy_setopt) (CURL*, CURLoption, ...) = nullptr;
    CURLcode (*easy_getinfo) (CURL*, CURLINFO, ...) = nullptr;
    void (*easy_cleanup) (CURL*) = nullptr;
    CURLM* (*multi_init)() = nullptr;
    CURLMcode (*multi_add_handle) (CURLM*, CURL*) = nullptr;
    CURLMcode (*multi_remove_handle) (CURLM*, CURL*) = nullptr;
    CURLMcode (*multi_perform) (CURLM*, int*) = nullptr;
    CURLMcode (*multi_poll) (CURLM*, struct curl_waitfd*, unsigned int, int, int*) = nullptr;
    CURLMsg* (*multi_info_read) (CURLM*, int*) = nullptr;
    CURLMcode (*multi_cleanup) (CURLM*) = nullptr;
    curl_slist* (*slist_append) (curl_slist*, const char*) = nullptr;
    void (*slist_free_all) (curl_slist*) = nullptr;
    curl_version_info_data* (*version_info) (CURLversion) = nullptr;
    CURLSH* (*share_init)() = nullptr;
    CURLSHcode (*share_setopt) (CURLSH*, CURLSHoption, ...) = nullptr;
    CURLSHcode (*share_cleanup) (CURLSH*) = nullptr;
    juce::String userAgent;
    /** The connections every hop of the process shares; null when this libcurl cannot share them. */
    CURLSH* share = nullptr;
    bool loaded = false;
};

/** One lock per kind of data the share holds, taken by libcurl around every use of it from any thread. */
std::array<std::mutex, CURL_LOCK_DATA_LAST>& shareLocks()
{
    static std::array<std::mutex, CURL_LOCK_DATA_LAST> locks;
    return locks;
}

void lockShare (CURL*, curl_lock_data data, curl_lock_access, void*)
{
    shareLocks()[(size_t) data].lock();
}

void unlockShare (CURL*, curl_lock_data data, void*)
{
    shareLocks()[(size_t) data].unlock();
}

template<typename Function>
bool loadSymbol (juce::DynamicLibrary& library, Function& target, const char* name)
{
    target = reinterpret_cast<Function> (library.getFunction (name));
    return target != nullptr;
}

const CurlApi& curlApi()
{
    static CurlApi api;
    static std::once_flag once;
    std::call_once (once,
                    []
                    {
                        // Kept open for the life of the process: JUCE holds the same library.
                        static juce::DynamicLibrary library;
                        bool opened = false;
                        for (const auto* name : { "libcurl.so.4", "libcurl.so" })
                            if ((opened = library.open (name)))
                                break;

                        if (! opened || ! loadSymbol (library, api.global_init, "curl_global_init") ||
                            ! loadSymbol (library, api.easy_init, "curl_easy_init") ||
                            ! loadSymbol (library, api.easy_setopt, "curl_easy_setopt") ||
                            ! loadSymbol (library, api.easy_getinfo, "curl_easy_getinfo") ||
                            ! loadSymbol (library, api.easy_cleanup, "curl_easy_cleanup") ||
                            ! loadSymbol (library, api.multi_init, "curl_multi_init") ||
                            ! loadSymbol (library, api.multi_add_handle, "curl_multi_add_handle") ||
                            ! loadSymbol (library, api.multi_remove_handle, "curl_multi_remove_handle") ||
                            ! loadSymbol (library, api.multi_perform, "curl_multi_perform") ||
                            ! loadSymbol (library, api.multi_poll, "curl_multi_poll") ||
                            ! loadSymbol (library, api.multi_info_read, "curl_multi_info_read") ||
                            ! loadSymbol (library, api.multi_cleanup, "curl_multi_cleanup") ||
                            ! loadSymbol (library, api.slist_append, "curl_slist_append") ||
                            ! loadSymbol (library, api.slist_free_all, "curl_slist_free_all") ||
                            ! loadSymbol (library, api.version_info, "curl_version_info"))
                            return;

                        if (api.global_init (CURL_GLOBAL_ALL) != CURLE_OK)
                            return;

                        // Hops to the same origin reuse an open connection instead of a new connection and TLS
                        // handshake each: every exchange of a cloud upload is a separate hop. A libcurl that cannot
                        // share connections (before 7.57) connects per hop as before. Kept for the life of the
                        // process, like the library.
                        if (loadSymbol (library, api.share_init, "curl_share_init") &&
                            loadSymbol (library, api.share_setopt, "curl_share_setopt") &&
                            loadSymbol (library, api.share_cleanup, "curl_share_cleanup"))
                        {
                            auto* share = api.share_init();
                            if (share != nullptr &&
                                api.share_setopt (share, CURLSHOPT_LOCKFUNC, lockShare) == CURLSHE_OK &&
                                api.share_setopt (share, CURLSHOPT_UNLOCKFUNC, unlockShare) == CURLSHE_OK &&
                                api.share_setopt (share, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT) == CURLSHE_OK)
                                api.share = share;
                            else if (share != nullptr)
                                api.share_cleanup (share);
                        }

                        const auto* version = api.version_info (CURLVERSION_NOW);
                        api.userAgent = "curl/" + juce::String (version != nullptr ? version->version : "");
                        api.loaded = true;
                    });
    return api;
}

/** What the callbacks of one running hop share. */
struct Transfer
{
    const CurlHop& hop;
    juce::int64 startMs = 0;
    juce::MemoryBlock body {};
    size_t used = 0;
    juce::String location {};
    std::size_t sent = 0; // how far a body read through its reader has gone
    bool stopped = false; // cancelled, over the size cap or past the reading deadline

    // Asked in every phase, the connect and the TLS handshake included: a server that accepts and never
    // answers must not hold a cancelled caller (a closing host) for the length of the connection timeout.
    bool shouldStop()
    {
        if (! stopped)
            stopped = (hop.shouldCancel && hop.shouldCancel()) || hop.clock() - startMs >= hop.maxReadingMs;
        return stopped;
    }

    // The reply body grows geometrically, because a 64 MiB reply must not cost a copy per write.
    bool append (const char* data, size_t size)
    {
        if ((juce::int64) (used + size) > hop.maxReplyBytes)
            return false;
        if (used + size > body.getSize())
            body.setSize (std::max (used + size, body.getSize() * 2));
        body.copyFrom (data, (int) used, size);
        used += size;
        return true;
    }
};

size_t writeBody (char* data, size_t size, size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*> (user);
    const auto bytes = size * count;
    if (transfer.shouldStop() || ! transfer.append (data, bytes))
    {
        transfer.stopped = true;
        return 0; // libcurl ends the transfer with a write error
    }
    return bytes;
}

size_t readBody (char* data, size_t size, size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*> (user);
    const auto& body = *transfer.hop.body;
    const auto wanted = std::min (size * count, body.size - std::min (transfer.sent, body.size));
    if (wanted == 0)
        return 0;
    const auto got = body.read (transfer.sent, data, wanted);
    if (got <= 0 || (size_t) got > wanted)
        return CURL_READFUNC_ABORT; // the body changed under the exchange: nothing of it may pass as sent
    transfer.sent += (size_t) got;
    return (size_t) got;
}

// A request sent again (on a fresh connection after a reused one closed) reads its body from the start.
int seekBody (void* user, curl_off_t offset, int origin)
{
    auto& transfer = *static_cast<Transfer*> (user);
    if (origin != SEEK_SET || offset < 0 || (std::size_t) offset > transfer.hop.body->size)
        return CURL_SEEKFUNC_CANTSEEK;
    transfer.sent = (std::size_t) offset;
    return CURL_SEEKFUNC_OK;
}

size_t readHeader (char* data, size_t size, size_t count, void* user)
{
    auto& transfer = *static_cast<Transfer*> (user);
    const auto bytes = size * count;
    const auto line = juce::String::fromUTF8 (data, (int) bytes);

    // Every status line starts a new reply (an interim 100 Continue comes before the real one).
    if (line.startsWith ("HTTP/"))
        transfer.location.clear();
    else if (line.upToFirstOccurrenceOf (":", false, false).trim().equalsIgnoreCase ("Location"))
        transfer.location = line.fromFirstOccurrenceOf (":", false, false).trim();
    return bytes;
}

/** The easy and multi handles and the header list of one hop, released together. */
struct Handles
{
    const CurlApi& api;
    CURL* easy = nullptr;
    CURLM* multi = nullptr;
    curl_slist* headers = nullptr;
    bool added = false;

    ~Handles()
    {
        if (added)
            api.multi_remove_handle (multi, easy);
        if (easy != nullptr)
            api.easy_cleanup (easy);
        if (multi != nullptr)
            api.multi_cleanup (multi);
        if (headers != nullptr)
            api.slist_free_all (headers);
    }
};

bool setOptions (const CurlApi& api, Handles& handles, const CurlHop& hop, Transfer& transfer)
{
    auto* easy = handles.easy;
    bool ok = api.easy_setopt (easy, CURLOPT_URL, hop.url.toRawUTF8()) == CURLE_OK &&
              api.easy_setopt (easy, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
              api.easy_setopt (easy, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
              api.easy_setopt (easy, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
              api.easy_setopt (easy, CURLOPT_USERAGENT, api.userAgent.toRawUTF8()) == CURLE_OK &&
              api.easy_setopt (easy, CURLOPT_WRITEFUNCTION, writeBody) == CURLE_OK &&
              api.easy_setopt (easy, CURLOPT_WRITEDATA, &transfer) == CURLE_OK &&
              api.easy_setopt (easy, CURLOPT_HEADERFUNCTION, readHeader) == CURLE_OK &&
              api.easy_setopt (easy, CURLOPT_HEADERDATA, &transfer) == CURLE_OK &&
              (api.share == nullptr || api.easy_setopt (easy, CURLOPT_SHARE, api.share) == CURLE_OK);

    if (hop.connectTimeoutMs > 0)
    {
        const auto stallSeconds = (long) ((hop.connectTimeoutMs + 999) / 1000);
        ok = ok && api.easy_setopt (easy, CURLOPT_CONNECTTIMEOUT_MS, (long) hop.connectTimeoutMs) == CURLE_OK &&
             api.easy_setopt (easy, CURLOPT_LOW_SPEED_LIMIT, stalledBytesPerSecond) == CURLE_OK &&
             api.easy_setopt (easy, CURLOPT_LOW_SPEED_TIME, stallSeconds) == CURLE_OK;
    }

    if (hop.body != nullptr && hop.body->read)
    {
        // The same request as for bytes in memory (a POST, or the method named, with its length announced),
        // only its body is pulled through the reader as it goes out instead of from one block.
        ok = ok && api.easy_setopt (easy, CURLOPT_POST, 1L) == CURLE_OK &&
             api.easy_setopt (easy, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t) hop.body->size) == CURLE_OK &&
             api.easy_setopt (easy, CURLOPT_READFUNCTION, readBody) == CURLE_OK &&
             api.easy_setopt (easy, CURLOPT_READDATA, &transfer) == CURLE_OK &&
             api.easy_setopt (easy, CURLOPT_SEEKFUNCTION, seekBody) == CURLE_OK &&
             api.easy_setopt (easy, CURLOPT_SEEKDATA, &transfer) == CURLE_OK;
        if (hop.method != "POST")
            ok = ok && api.easy_setopt (easy, CURLOPT_CUSTOMREQUEST, hop.method.toRawUTF8()) == CURLE_OK;
    }
    else if (hop.body != nullptr)
    {
        static const char empty = 0;
        const auto* data = hop.body->size > 0 ? static_cast<const char*> (hop.body->data) : &empty;
        ok = ok && api.easy_setopt (easy, CURLOPT_POSTFIELDSIZE_LARGE, (curl_off_t) hop.body->size) == CURLE_OK &&
             api.easy_setopt (easy, CURLOPT_POSTFIELDS, data) == CURLE_OK;
        if (hop.method != "POST")
            ok = ok && api.easy_setopt (easy, CURLOPT_CUSTOMREQUEST, hop.method.toRawUTF8()) == CURLE_OK;
    }
    else if (hop.method == "HEAD")
        ok = ok && api.easy_setopt (easy, CURLOPT_NOBODY, 1L) == CURLE_OK;
    else if (hop.method == "GET")
        ok = ok && api.easy_setopt (easy, CURLOPT_HTTPGET, 1L) == CURLE_OK;
    else
        ok = ok && api.easy_setopt (easy, CURLOPT_CUSTOMREQUEST, hop.method.toRawUTF8()) == CURLE_OK;

    const auto& names = hop.headers.getAllKeys();
    const auto& values = hop.headers.getAllValues();
    bool namesExpect = false;
    for (int i = 0; ok && i < names.size(); ++i)
    {
        namesExpect = namesExpect || names[i].trim().equalsIgnoreCase ("Expect");
        auto* appended = api.slist_append (handles.headers, (names[i] + ": " + values[i]).toRawUTF8());
        ok = appended != nullptr;
        if (ok)
            handles.headers = appended;
    }

    // A large body would otherwise wait for a "100 Continue" that a plain HTTP/1.0 server never sends.
    if (ok && ! namesExpect)
    {
        auto* appended = api.slist_append (handles.headers, "Expect:");
        ok = appended != nullptr;
        if (ok)
            handles.headers = appended;
    }

#if LIBCURL_VERSION_NUM >= 0x075700
    // A stopped hop whose host name is still being resolved would otherwise wait in its cleanup for the resolver
    // thread, as long as the name server keeps it; the thread is left to end on its own. An older libcurl
    // refuses the option and waits as before.
    api.easy_setopt (easy, CURLOPT_QUICK_EXIT, 1L);
#endif

    return ok &&
           (handles.headers == nullptr || api.easy_setopt (easy, CURLOPT_HTTPHEADER, handles.headers) == CURLE_OK);
}
} // namespace

CurlHopResult runCurlHop (const CurlHop& hop)
{
    CurlHopResult result;
    result.failure = HttpFailure::noConnection;

    const auto& api = curlApi();
    if (! api.loaded)
        return result;

    Transfer transfer { hop };
    Handles handles { api };
    handles.easy = api.easy_init();
    handles.multi = api.multi_init();
    if (handles.easy == nullptr || handles.multi == nullptr || ! setOptions (api, handles, hop, transfer) ||
        api.multi_add_handle (handles.multi, handles.easy) != CURLM_OK)
        return result;
    handles.added = true;

    transfer.startMs = hop.clock();
    CURLcode outcome = CURLE_OK;

    for (;;)
    {
        // Looked at before every step, so a request cancelled before it starts never opens a connection.
        if (transfer.shouldStop())
            break;

        int running = 0;
        if (api.multi_perform (handles.multi, &running) != CURLM_OK)
        {
            outcome = CURLE_RECV_ERROR;
            break;
        }

        if (running == 0)
        {
            int queued = 0;
            outcome = CURLE_GOT_NOTHING;
            while (auto* message = api.multi_info_read (handles.multi, &queued))
                if (message->msg == CURLMSG_DONE && message->easy_handle == handles.easy)
                    outcome = message->data.result;
            break;
        }

        api.multi_poll (handles.multi, nullptr, 0, pollIntervalMs, nullptr);
    }

    if (transfer.stopped)
    {
        result.failure = HttpFailure::stopped;
        return result;
    }

    long status = 0;
    if (outcome == CURLE_OK)
        api.easy_getinfo (handles.easy, CURLINFO_RESPONSE_CODE, &status);

    if (outcome == CURLE_OK && status > 0)
    {
        result.status = (int) status;
        result.location = transfer.location;
        transfer.body.setSize (transfer.used);
        result.body = std::move (transfer.body);
        result.failure = HttpFailure::none;
    }
    else if (outcome != CURLE_OK && transfer.used > 0)
        result.failure = HttpFailure::cutShort; // the reply stopped short of its announced end
    return result;
}

} // namespace kestrove::rewrite::engine
