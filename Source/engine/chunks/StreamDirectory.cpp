#include "engine/chunks/StreamDirectory.h"

namespace kestrove::rewrite
{

std::vector<StreamDirectory::Row> StreamDirectory::snapshot () const
{
    std::vector<Row> result;
    const std::lock_guard<std::mutex> lock (mutex);
    result.reserve (rows.size ());

    for (const auto& [key, entry] : rows)
        result.push_back ({ std::get<0> (key), std::get<1> (key), std::get<2> (key), entry.name, entry.announced });

    return result;
}

} // namespace kestrove::rewrite
