/*
 * Compares group keys first and looks at accounts only on a tie, which gives std::stable_sort the
 * strict order it needs; tied rows keep their arrival order.
 */
#include "engine/cloud/LibraryRowOrder.h"

#include "engine/cloud/CloudIdentifiers.h"

#include <algorithm>

namespace kestrove::rewrite::engine
{

bool libraryRowLess (const CloudChunkEntry& a, const CloudChunkEntry& b)
{
    const auto keyOrder = libraryRowKey (a).compare (libraryRowKey (b));
    if (keyOrder != 0)
        return keyOrder < 0;
    return a.accountId.compare (b.accountId) < 0;
}

void sortLibraryRows (std::vector<CloudChunkEntry>& rows)
{
    std::stable_sort (rows.begin(), rows.end(), libraryRowLess);
}

} // namespace kestrove::rewrite::engine
