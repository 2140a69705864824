#pragma once

#include "connectivity/PeerSessionHooks.h"
#include "hub/HubLinkOrchestrator.h"

namespace kestrove::rewrite
{

/** Lets the connectivity service reach the hub link: what a newly connected peer is greeted with (the named own
    streams, the tempo authority, the session configuration) and where a peer's STREAM_DIRECTORY and
    TEMPO_AUTHORITY go once the dispatcher checked them. Fills only those five hooks; the others belong to the
    services that take them. The link must outlive every link of the service (the processor owns both and tears
    the service down first). */
void bindHubLinkToPeerSession (PeerSessionHooks& hooks, HubLinkOrchestrator& link);

} // namespace kestrove::rewrite
