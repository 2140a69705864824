#pragma once

#include "engine/cloud/CloudRecords.h"

#include <vector>

namespace kestrove::rewrite::engine
{

/** (libraryRowKey, accountId) of a before b, both compared by code point: legacy-session groups ("legacy:")
    come before project groups ("prj-"), and rows of one group are ordered by account. */
bool libraryRowLess (const CloudChunkEntry& a, const CloudChunkEntry& b);

/** Orders the rows of a library listing by libraryRowLess; rows of one account in one group keep the order
    in which the service listed them. */
void sortLibraryRows (std::vector<CloudChunkEntry>& rows);

} // namespace kestrove::rewrite::engine
