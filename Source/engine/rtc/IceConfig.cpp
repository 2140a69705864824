#include "engine/rtc/IceConfig.h"

namespace kestrove::rewrite::engine
{

std::vector<std::string> IceConfig::defaultStunUrls()
{
    // Fixed at build time: no STUN server is contacted unless the build names one.
    static const std::string url { TAVORINE_DEFAULT_STUN_URL };
    if (url.empty())
        return {};
    return { url };
}

} // namespace kestrove::rewrite::engine
